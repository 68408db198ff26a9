// Builds zip and tar.gz fixtures with Python's zipfile and tarfile modules,
// which can store what a hostile archive would (../ names, absolute names,
// links, odd modes) without touching the disk themselves.
#pragma once
#include <string>
#include <vector>

#include "core/files.h"
#include "core/json.h"
#include "core/process.h"
#include "tests/test_util.h"

struct ArchiveEntry {
  std::string name;
  std::string type = "file";  // file, dir, link (data is the link text), hard
  std::string data;
  int mode = 0644;
};

inline const char* kArchiveScript = R"PY(
import io, json, sys, tarfile, zipfile
members = json.load(open(sys.argv[1]))
out = sys.argv[2]
if out.endswith('.zip'):
    with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:
        for e in members:
            info = zipfile.ZipInfo(e['name'])
            if e['type'] == 'dir':
                info.external_attr = (0o40755 << 16) | 0x10
            z.writestr(info, e['data'])
else:
    with tarfile.open(out, 'w:gz') as t:
        for e in members:
            ti = tarfile.TarInfo(e['name'])
            ti.mode = e['mode']
            if e['type'] == 'dir':
                ti.type = tarfile.DIRTYPE
            elif e['type'] in ('link', 'hard'):
                ti.type = tarfile.SYMTYPE if e['type'] == 'link' else tarfile.LNKTYPE
                ti.linkname = e['data']
            else:
                d = e['data'].encode()
                ti.size = len(d)
                t.addfile(ti, io.BytesIO(d))
                continue
            t.addfile(ti)
)PY";

// Writes the archive (its kind from the name's ending); "" or the error.
inline std::string makeArchive(const std::string& path, const std::vector<ArchiveEntry>& entries) {
  Json members = Json::array();
  for (auto& e : entries) members.push_back({{"name", e.name}, {"type", e.type}, {"data", e.data}, {"mode", e.mode}});
  std::string dir = dirName(path);
  writeText(path + ".py", kArchiveScript);
  writeText(path + ".json", members.dump());
  RunResult r = runProgram({"/usr/bin/python3", path + ".py", path + ".json", path}, std::chrono::seconds(30));
  unlink((path + ".py").c_str());
  unlink((path + ".json").c_str());
  return r.exitCode == 0 ? "" : r.out + r.err;
}
