# shellcheck shell=bash
# A private nginx on 127.0.0.1 for scripts that serve files (sourced by
# scripts/demo and scripts/bench).
#
#     nginx_start DIR ROOT   serves ROOT; config, pid, logs and temporary files
#                            live in DIR (which must exist). Sets nginx_pid and
#                            nginx_port. Returns 1 when nginx would not start;
#                            DIR/error.log says why.
#     nginx_stop             stops it, if it runs; safe to call twice.
#
# DIR/access.log gets one line per request: METHOD URI STATUS. Neither path
# may hold characters that nginx's configuration would read (", \, $, ;, {,
# }, white space).

nginx_pid=''
nginx_port=''

nginx_stop() {
    if [ -n "$nginx_pid" ]; then
        kill -TERM "$nginx_pid" 2>/dev/null || true
        # The master reaps its workers before it exits, so once it is reaped
        # nothing of this server is left running.
        wait "$nginx_pid" 2>/dev/null || true
        nginx_pid=''
    fi
}

_nginx_free_port() {
    /usr/bin/python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

_nginx_write_config() {
    local dir=$1 root=$2 port=$3
    mkdir -p "$dir/tmp"
    cat >"$dir/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid "$dir/nginx.pid";
error_log "$dir/error.log" notice;
events { worker_connections 64; }
http {
    types { application/zip zip; }
    default_type application/octet-stream;
    sendfile on;
    tcp_nopush on;
    log_format requests '\$request_method \$uri \$status';
    access_log "$dir/access.log" requests;
    client_body_temp_path "$dir/tmp/body";
    proxy_temp_path "$dir/tmp/proxy";
    fastcgi_temp_path "$dir/tmp/fastcgi";
    uwsgi_temp_path "$dir/tmp/uwsgi";
    scgi_temp_path "$dir/tmp/scgi";
    server {
        listen 127.0.0.1:$port;
        root "$root";
    }
}
CONF
}

# Waits until nginx accepts connections; fails if it exits first.
_nginx_ready() {
    local i
    for ((i = 0; i < 100; i++)); do
        if ! kill -0 "$nginx_pid" 2>/dev/null; then
            wait "$nginx_pid" 2>/dev/null || true
            nginx_pid=''
            return 1
        fi
        if (: <>"/dev/tcp/127.0.0.1/$nginx_port") 2>/dev/null; then
            return 0
        fi
        sleep 0.1
    done
    return 1
}

nginx_start() {
    local dir=$1 root=$2
    # Another program may take the free port before nginx binds it: try again.
    for _ in 1 2 3; do
        nginx_port=$(_nginx_free_port)
        _nginx_write_config "$dir" "$root" "$nginx_port"
        nginx -p "$dir/" -e "$dir/error.log" -c "$dir/nginx.conf" &
        nginx_pid=$!
        if _nginx_ready; then
            return 0
        fi
        nginx_stop
    done
    return 1
}
