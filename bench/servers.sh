# shellcheck shell=bash
# Starting and stopping the servers that bench/compare measures; sourced by it.
# Each server runs in the foreground in a session of its own (so its process group holds
# it and every child it makes), pinned to SERVER_CPUS when that is set, with its config
# and logs in STATE/<name>/. Only those process groups are ever signalled.
# Needs: STATE (a temporary folder), ROOT (the document root), WORKERS (peer workers),
# SERVER_CPUS (empty = not pinned), TORVID_BIN, and associative arrays PORT and PORT_TLS
# (each server's TLS port, for the TLS scenarios).

say() { printf '[bench] %s\n' "$*" >&2; }

# A port that is free on 127.0.0.1 now: the kernel picks it for a socket closed at once.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# spawn NAME COMMAND... : runs COMMAND in a new session, output to STATE/NAME/out; records
# its process group in STATE/NAME/pgid.
spawn() {
  local name=$1; shift
  local dir=$STATE/$name pin=()
  mkdir -p "$dir"
  [ -n "$SERVER_CPUS" ] && pin=(taskset -c "$SERVER_CPUS")
  setsid sh -c 'echo $$ > "$0"; exec "$@"' "$dir/pgid" "${pin[@]}" "$@" \
    > "$dir/out" 2>&1 < /dev/null &
  local _
  for _ in $(seq 50); do [ -s "$dir/pgid" ] && break; sleep 0.1; done
  [ -s "$dir/pgid" ] || { say "$name did not start"; return 1; }
  echo "$name" >> "$STATE/started"
}

# true while a process of the group is alive (not a zombie)
group_alive() {
  ps -eo pgid=,stat= | awk -v pg="$1" '$1 == pg && $2 !~ /^Z/ { found = 1 } END { exit !found }'
}

# TERM to the group, KILL after five seconds.
stop_group() {
  local name=$1 pg _
  [ -s "$STATE/$name/pgid" ] || return 0
  pg=$(cat "$STATE/$name/pgid")
  kill -TERM -- "-$pg" 2>/dev/null || true
  for _ in $(seq 50); do group_alive "$pg" || break; sleep 0.1; done
  if group_alive "$pg"; then
    say "$name still runs five seconds after TERM: KILL"
    kill -KILL -- "-$pg" 2>/dev/null || true
  fi
  rm -f "$STATE/$name/pgid"
}

# Stops what spawn started, last first.
stop_all() {
  [ -f "$STATE/started" ] || return 0
  local name
  for name in $(tac "$STATE/started"); do stop_group "$name"; done
  rm -f "$STATE/started"
  wait 2>/dev/null || true
}

# wait_http NAME PORT : ten seconds for the server to answer on PORT.
wait_http() {
  local name=$1 port=$2 _
  for _ in $(seq 100); do
    curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/small.html" && return 0
    group_alive "$(cat "$STATE/$name/pgid")" || break
    sleep 0.1
  done
  say "$name does not answer on 127.0.0.1:$port; its output:"
  sed 's/^/    /' "$STATE/$name/out" >&2
  return 1
}

# The TLS scenarios' certificate and key, one self-signed RSA pair for 127.0.0.1 that every
# server serves (readable by all: the peers' workers may run as another user).
TLS_CERT= TLS_KEY=
make_tls_pair() {
  [ -n "$TLS_CERT" ] && return 0
  mkdir -p "$STATE/tls"
  chmod 755 "$STATE/tls"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$STATE/tls/key.pem" -out "$STATE/tls/cert.pem" \
    -days 2 -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 2> /dev/null || return 1
  chmod 644 "$STATE/tls/key.pem" "$STATE/tls/cert.pem"
  TLS_CERT=$STATE/tls/cert.pem TLS_KEY=$STATE/tls/key.pem
}

# start_SERVER starts it and sets PORT[SERVER] to the port it listens on, and
# PORT_TLS[SERVER] to its TLS port.

start_torvid() {
  local dir=$STATE/torvid _ port='' tls
  mkdir -p "$dir/logs"
  make_tls_pair || return 1
  tls=$(free_port)
  # Port 0: the server takes a free port and names it on its first line.
  spawn torvid env TORVID_TLS_PORT="$tls" TORVID_TLS_CERT="$TLS_CERT" TORVID_TLS_KEY="$TLS_KEY" \
    "$TORVID_BIN" "$ROOT" 0 127.0.0.1 "$dir/logs" || return 1
  for _ in $(seq 100); do
    port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$dir/out")
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { say "torvid names no port; its output:"; sed 's/^/    /' "$dir/out" >&2; return 1; }
  wait_http torvid "$port" && PORT["torvid"]=$port && PORT_TLS["torvid"]=$tls
}

nginx_conf() {  # PORT DIR FASTCGI-SOCKET TLS-PORT
  cat <<EOF
worker_processes $WORKERS;
daemon off;
pid $2/nginx.pid;
error_log $2/logs/error.log warn;
worker_rlimit_nofile 65536;
events { worker_connections 16384; }
http {
    types { text/html html; application/octet-stream bin; }
    default_type application/octet-stream;
    # One write per access-log line, as Torvid writes its records.
    access_log $2/logs/access.log;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 100000;
    keepalive_timeout 65;
    client_body_temp_path $2/body;
    proxy_temp_path $2/proxy;
    fastcgi_temp_path $2/fastcgi;
    uwsgi_temp_path $2/uwsgi;
    scgi_temp_path $2/scgi;
    server {
        listen 127.0.0.1:$1;
        root $ROOT;
        # nginx runs no CGI itself: fcgiwrap starts the program for each request.
        location ~ ^/cgi/.*\.exe\$ {
            fastcgi_pass unix:$3;
            fastcgi_param SCRIPT_FILENAME \$document_root\$fastcgi_script_name;
            fastcgi_param SCRIPT_NAME \$fastcgi_script_name;
            fastcgi_param QUERY_STRING \$query_string;
            fastcgi_param REQUEST_METHOD \$request_method;
            fastcgi_param CONTENT_TYPE \$content_type;
            fastcgi_param CONTENT_LENGTH \$content_length;
            fastcgi_param REQUEST_URI \$request_uri;
            fastcgi_param DOCUMENT_ROOT \$document_root;
            fastcgi_param SERVER_PROTOCOL \$server_protocol;
            fastcgi_param GATEWAY_INTERFACE CGI/1.1;
            fastcgi_param SERVER_SOFTWARE nginx;
            fastcgi_param REMOTE_ADDR \$remote_addr;
            fastcgi_param SERVER_NAME \$server_name;
            fastcgi_param SERVER_PORT \$server_port;
        }
    }
    server {
        listen 127.0.0.1:$4 ssl;
        ssl_certificate $TLS_CERT;
        ssl_certificate_key $TLS_KEY;
        ssl_protocols TLSv1.2 TLSv1.3;
        root $ROOT;
    }
}
EOF
}

start_nginx() {
  local dir=$STATE/nginx port tls
  mkdir -p "$dir/logs"
  make_tls_pair || return 1
  port=$(free_port)
  tls=$(free_port)
  if command -v fcgiwrap > /dev/null; then
    # umask 000: nginx's workers run as another user and must be able to write the socket.
    spawn fcgiwrap sh -c 'umask 000; exec fcgiwrap -c 16 -s "unix:$0"' "$dir/fcgiwrap.sock" || return 1
  else
    say "fcgiwrap is not installed: nginx answers no CGI (S5)"
  fi
  nginx_conf "$port" "$dir" "$dir/fcgiwrap.sock" "$tls" > "$dir/nginx.conf"
  spawn nginx nginx -p "$dir" -e "$dir/logs/error.log" -c "$dir/nginx.conf" || return 1
  wait_http nginx "$port" && PORT["nginx"]=$port && PORT_TLS["nginx"]=$tls
}

lighttpd_conf() {  # PORT DIR TLS-PORT
  cat <<EOF
server.document-root = "$ROOT"
server.bind = "127.0.0.1"
server.port = $1
server.pid-file = "$2/lighttpd.pid"
server.errorlog = "$2/logs/error.log"
server.modules = ( "mod_access", "mod_accesslog", "mod_cgi", "mod_openssl" )
accesslog.filename = "$2/logs/access.log"
server.max-fds = 65536
server.max-connections = 16384
server.max-keep-alive-requests = 100000
server.max-keep-alive-idle = 65
server.max-worker = $WORKERS
mimetype.assign = ( ".html" => "text/html", ".bin" => "application/octet-stream" )
\$HTTP["url"] =~ "^/cgi/" { cgi.assign = ( ".exe" => "" ) }
\$SERVER["socket"] == "127.0.0.1:$3" {
  ssl.engine = "enable"
  ssl.pemfile = "$TLS_CERT"
  ssl.privkey = "$TLS_KEY"
}
EOF
}

start_lighttpd() {
  local dir=$STATE/lighttpd port tls
  mkdir -p "$dir/logs"
  make_tls_pair || return 1
  port=$(free_port)
  tls=$(free_port)
  lighttpd_conf "$port" "$dir" "$tls" > "$dir/lighttpd.conf"
  spawn lighttpd lighttpd -D -f "$dir/lighttpd.conf" || return 1
  wait_http lighttpd "$port" && PORT["lighttpd"]=$port && PORT_TLS["lighttpd"]=$tls
}

# The bound, not a peer: bench/ceiling.c, built here, answers small.html and the CGI
# program the cheapest way a server with a thread per connection can (no parsing, no log).
start_ceiling() {
  local dir=$STATE/ceiling port
  mkdir -p "$dir"
  "${CC:-cc}" -O2 -pthread -o "$dir/ceiling" "$bench/ceiling.c" || return 1
  port=$(free_port)
  spawn ceiling "$dir/ceiling" "$port" "$ROOT" || return 1
  wait_http ceiling "$port" && PORT["ceiling"]=$port
}
