# The free tunnel service as a fixture over HTTPS on 127.0.0.1, signed by a
# test authority: the link API for the site "blog" and, at /, a gzip tar that
# holds the stand-in client the test wrote to $T/pkg/frpc_linux/frpc first.
# Requests go to $T/svc.log. Sets C (the certificates' folder) and SVC_PID,
# and exports WENDLOR_TEST_CA_FILE and WENDLOR_TUNNEL_URL for the panel.
tunnel_fixture_start() {
  C=$T/certs
  mkdir -p "$C"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Test CA" -keyout "$C/ca.key" -out "$C/ca.crt" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout "$C/leaf.key" -out "$C/leaf.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\n' > "$C/ext"
  openssl x509 -req -in "$C/leaf.csr" -CA "$C/ca.crt" -CAkey "$C/ca.key" -CAcreateserial -days 2 \
    -extfile "$C/ext" -out "$C/leaf.crt" 2>/dev/null
  chmod 755 "$T/pkg/frpc_linux/frpc"
  tar -czf "$T/frpc.tar.gz" -C "$T/pkg" frpc_linux
  local client='{"name":"blog","url":"https://blog.t.example","server_addr":"frp.example","server_port":7001,
 "auth_token":"at\"x","user":"u","key":"k1","arches":["linux_amd64","linux_arm64"]}'
  cat > "$T/svc.json" <<JSON
{"GET /api/v1/desktop/tunnels": {"body": {"ok": true, "data": {"enabled": true, "domain": "t.example", "limit": 3,
   "server_online": true, "tunnels": []}}},
 "POST /api/v1/desktop/tunnels": {"body": {"ok": true, "data": null}},
 "GET /api/v1/desktop/tunnels/blog/client": {"body": {"ok": true, "data": $client}},
 "GET /api/v1/desktop/endpoint": {"body": {"ok": true, "data": {"enabled": true, "domain": "t.example",
   "server_addr": "edge.t.example", "server_port": 0, "limit": 3}}},
 "GET /": {"body_base64": "$(base64 -w0 "$T/frpc.tar.gz")"}}
JSON
  /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/fake_server_panel.py" "$C/leaf.crt" "$C/leaf.key" "$T/svc.json" \
    "$T/svc.port" "$T/svc.log" &
  SVC_PID=$!
  trap 'wl_kill $SVC_PID; wl_cleanup' EXIT
  wl_wait_for "[ -s '$T/svc.port' ]" || { echo "tunnel fixture did not start"; exit 1; }
  export WENDLOR_TEST_CA_FILE=$C/ca.crt WENDLOR_TUNNEL_URL=https://127.0.0.1:$(cat "$T/svc.port")
}
