#!/usr/bin/env bash
# The update feed that the Windows tests of QMX Upgrade read, made natively and served on loopback.
#
#   feed-fixture.sh start QMXTOOL KEY DIR   makes DIR afresh and starts its servers
#   feed-fixture.sh stop DIR                stops them
#
# DIR/v1.0 and DIR/v1.1 are two versions of a small installation (VERSION.TXT, a stored copy, a
# read-me; 1.1 adds 1.5 MiB of data that does not compress, so that a download takes several
# pieces). `qmxtool package` makes the package between them and `qmxtool publish` the feed folder
# DIR/www. Two servers serve DIR/www on 127.0.0.1:
#   nginx, with a configuration of its own (DIR/nginx.conf), on the port in DIR/nginx.port;
#   the tool tests' fault server (tests/tools/feed_fault_server.py) twice: on the port in
#     DIR/fault.port it cuts the package's first download half way and answers range requests
#     afterwards (each request logged in DIR/fault.log); on the port in DIR/stall.port it sends
#     half the package and then nothing more; on the port in DIR/toolong.port it announces and
#     sends more bytes than the package has;
#   nginx over HTTPS, on the port in DIR/https.port, with a server certificate for 127.0.0.1 from
#     an authority of the test's own (DIR/tls/ca.der; trusted by nobody until a test adds it);
# DIR/closed.port names a port on which nothing listens.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

stop() {
  local dir
  dir=$(realpath -m "$1")
  for pidfile in "$dir/nginx.pid" "$dir/fault.pid" "$dir/stall.pid" "$dir/toolong.pid"; do
    if [ -f "$pidfile" ]; then
      kill "$(cat "$pidfile")" 2>/dev/null || true
      rm -f "$pidfile"
    fi
  done
}

start() {
  local tool key dir
  tool=$(realpath -m "$1")
  key=$(realpath -m "$2")
  dir=$(realpath -m "$3")
  [ -x "$tool" ] || { echo "feed-fixture: no native qmxtool at $tool (build the native-asan or native preset)" >&2; exit 1; }
  stop "$dir" 2>/dev/null || true
  rm -rf "$dir"
  mkdir -p "$dir/v1.0" "$dir/www" "$dir/nginx-temp"
  printf '1.0\r\n' >"$dir/v1.0/VERSION.TXT"
  printf 'QMX 1.0: read me first\r\n' >"$dir/v1.0/README.TXT"
  python3 -c 'import sys; sys.stdout.buffer.write(bytes((i * 13 ^ i >> 7) & 255 for i in range(20000)))' \
    >"$dir/v1.0/QMXMAIN.MTQ"
  cp -r "$dir/v1.0" "$dir/v1.1"
  printf '1.1\r\n' >"$dir/v1.1/VERSION.TXT"
  printf 'QMX 1.1: what is new\r\n' >"$dir/v1.1/README.TXT"
  python3 -c 'import random, sys; r = random.Random(11); sys.stdout.buffer.write(bytes(r.getrandbits(8) for _ in range(1536 * 1024)))' \
    >"$dir/v1.1/MEDIA.BIN"
  "$tool" package "$dir/v1.0" "$dir/v1.1" "$dir/qmx-1.0-1.1.qup" --key "$key" >/dev/null
  "$tool" publish "$dir/www" "$dir/qmx-1.0-1.1.qup" --key "$key" >/dev/null

  # The test's own certificate authority, and the server's certificate for 127.0.0.1 from it.
  mkdir -p "$dir/tls"
  (
    cd "$dir/tls"
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=QMX test authority" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
      -keyout ca.key -out ca.pem 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" \
      -keyout server.key -out server.csr 2>/dev/null
    printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' >server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile server.ext \
      -out server.pem 2>/dev/null
    openssl x509 -in ca.pem -outform DER -out ca.der
  )

  local port https
  port=$(free_port)
  https=$(free_port)
  # Started by root, nginx would serve as "nobody", who may not read the build tree.
  local user=""
  [ "$(id -u)" = 0 ] && user="user $(id -un) $(id -gn);"
  cat >"$dir/nginx.conf" <<CONF
$user
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/nginx-error.log;
daemon on;
events { worker_connections 64; }
http {
  access_log $dir/nginx-access.log;
  client_body_temp_path $dir/nginx-temp;
  proxy_temp_path $dir/nginx-temp;
  fastcgi_temp_path $dir/nginx-temp;
  uwsgi_temp_path $dir/nginx-temp;
  scgi_temp_path $dir/nginx-temp;
  types { text/plain txt; application/octet-stream qup; }
  server {
    listen 127.0.0.1:$port;
    root $dir/www;
  }
  server {
    listen 127.0.0.1:$https ssl;
    ssl_certificate $dir/tls/server.pem;
    ssl_certificate_key $dir/tls/server.key;
    root $dir/www;
  }
}
CONF
  nginx -c "$dir/nginx.conf" -p "$dir" -e "$dir/nginx-error.log"
  echo "$port" >"$dir/nginx.port"
  echo "$https" >"$dir/https.port"

  local mode
  for mode in cut stall toolong; do
    local name=$mode
    [ "$mode" = cut ] && name=fault
    python3 "$here/../tools/feed_fault_server.py" "$dir/www" "$dir/$name.port" "$dir/$name.log" "$mode" \
      qmx-1.0-1.1.qup >"$dir/$name-server.out" 2>&1 &
    echo $! >"$dir/$name.pid"
    for _ in $(seq 100); do [ -s "$dir/$name.port" ] && break; sleep 0.1; done
    [ -s "$dir/$name.port" ] || { echo "feed-fixture: the fault server ($mode) did not start" >&2; cat "$dir/$name-server.out" >&2; exit 1; }
  done
  free_port >"$dir/closed.port"
  # Both servers answer before the tests begin.
  curl -sf "http://127.0.0.1:$port/feed.txt" >/dev/null
  curl -sf --cacert "$dir/tls/ca.pem" "https://127.0.0.1:$https/feed.txt" >/dev/null
}

case "${1:-}" in
  start) start "$2" "$3" "$4" ;;
  stop) stop "$2" ;;
  *) echo "usage: feed-fixture.sh start QMXTOOL KEY DIR | stop DIR" >&2; exit 2 ;;
esac
