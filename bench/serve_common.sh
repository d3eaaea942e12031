# Shared by the benchmarks of korvo serve against nginx (source it; bash only): a private work
# folder removed at exit with every process started, a sandboxed home for korvo, free loopback
# ports, an nginx configuration, and small number helpers.
#   bench_setup TOOL...        installs the missing tools from Debian, makes $work and the home
#   free_port                  a port on 127.0.0.1 that was free a moment ago
#   nginx_conf PORT [SERVER]   writes $work/nginx/nginx.conf: one server on 127.0.0.1:PORT with
#                              root $work/nginx/html and the SERVER lines added
#   start_korvo_serve          starts "$korvo serve" on a free port; sets kport, kpid and token
#   start_nginx PORT           starts nginx on the written configuration; sets npid
#   median X..., ratio A B     one decimal, two decimals

bench_setup() {
  local missing=()
  for tool in "$@"; do command -v "$tool" >/dev/null || missing+=("$tool"); done
  if [ ${#missing[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null
  fi
  work=$(mktemp -d)
  chmod 755 "$work"  # nginx workers run as another user
  pids=()
  trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
  export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" KORVO_PROJECT_DIR="$work/ws"
  export KORVO_NO_OPEN_BROWSER=true
  unset KORVO_UPDATE_URL
  mkdir -p "$HOME" "$work/ws" "$work/nginx/html"
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
median() { python3 -c 'import statistics,sys; print(f"{statistics.median(float(x) for x in sys.argv[1:]):.1f}")' "$@"; }
ratio() { python3 -c "print(f'{$1/$2:.2f}')"; }

nginx_conf() {
  cat >"$work/nginx/nginx.conf" <<NGX
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
daemon off;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body; proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fcgi; uwsgi_temp_path $work/nginx/uwsgi; scgi_temp_path $work/nginx/scgi;
  keepalive_requests 100000;
  server {
    listen 127.0.0.1:$1;
    root $work/nginx/html;
    default_type application/json;
    ${2:-}
  }
}
NGX
}

start_korvo_serve() {
  kport=$(free_port)
  "$korvo" serve --port "$kport" 2>"$work/korvo.log" &
  kpid=$!  # korvo serve replaces itself with korvo-serve: the same process id
  pids+=("$kpid")
  for _ in $(seq 200); do curl -s -o /dev/null "http://127.0.0.1:$kport/health" && break; sleep 0.05; done
  token=$(head -c 64 "$XDG_CONFIG_HOME/Korvo-Tamsil/api_token")
}

start_nginx() {
  nginx -c "$work/nginx/nginx.conf" &
  npid=$!
  pids+=("$npid")
  for _ in $(seq 200); do curl -s -o /dev/null "http://127.0.0.1:$1/" && break; sleep 0.05; done
}
