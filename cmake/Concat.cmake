# cmake -DOUT=file -DPARTS=a|b|c -P Concat.cmake: writes the parts one after the other.
string(REPLACE "|" ";" PARTS "${PARTS}")
file(WRITE ${OUT}.tmp "")
foreach(p ${PARTS})
  file(READ ${p} content)
  file(APPEND ${OUT}.tmp "${content}")
endforeach()
file(RENAME ${OUT}.tmp ${OUT})
