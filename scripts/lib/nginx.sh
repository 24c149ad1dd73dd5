# shellcheck shell=bash
# A private nginx on 127.0.0.1 for scripts that serve files (sourced by
# scripts/demo and scripts/bench).
#
#     nginx_start DIR ROOT [https]
#                            serves ROOT; config, pid, logs and temporary files
#                            live in DIR (which must exist). Sets nginx_pid and
#                            nginx_port. Returns 1 when nginx would not start;
#                            DIR/error.log says why. With `https` it speaks
#                            HTTPS only, with a certificate for 127.0.0.1 and
#                            localhost issued by a CA made for this run in
#                            DIR/tls (openssl); it prints where that CA's
#                            certificate is and exports its path as
#                            nginx_ca_file, for SSL_CERT_FILE. The CA's key
#                            lives and goes with DIR.
#     nginx_stop             stops it, if it runs; safe to call twice.
#
# DIR/access.log gets one line per request: METHOD URI STATUS. Neither path
# may hold characters that nginx's configuration would read (", \, $, ;, {,
# }, white space).

nginx_pid=''
nginx_port=''
nginx_ca_file=''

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

# Days the per-run certificates hold: past any run, and far enough from
# expiry that a check of the server does not warn about it.
_nginx_tls_days=60

# Makes DIR/tls/ca.pem, a CA of this run only, and DIR/tls/server.pem and
# server.key, its certificate for 127.0.0.1 and localhost.
_nginx_make_certificates() {
    local tls=$1/tls
    local -a new_key=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
    mkdir -p "$tls"
    chmod 0700 "$tls"
    openssl req -x509 "${new_key[@]}" -keyout "$tls/ca.key" -out "$tls/ca.pem" \
        -days "$_nginx_tls_days" -subj "/CN=qz nginx CA for one run" \
        -addext "basicConstraints=critical,CA:TRUE" \
        -addext "keyUsage=critical,keyCertSign,cRLSign" &&
        openssl req "${new_key[@]}" -keyout "$tls/server.key" -out "$tls/server.csr" \
            -subj "/CN=127.0.0.1" &&
        printf '%s\n' "basicConstraints=critical,CA:FALSE" \
            "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" \
            "subjectAltName=IP:127.0.0.1,DNS:localhost" >"$tls/server.ext" &&
        openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" \
            -CAcreateserial -days "$_nginx_tls_days" -extfile "$tls/server.ext" \
            -out "$tls/server.pem"
}

_nginx_write_config() {
    local dir=$1 root=$2 port=$3 tls=$4 listen_tls=''
    mkdir -p "$dir/tmp"
    if [ -n "$tls" ]; then
        listen_tls=" ssl;
        ssl_certificate \"$dir/tls/server.pem\";
        ssl_certificate_key \"$dir/tls/server.key\""
    fi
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
        listen 127.0.0.1:$port$listen_tls;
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
    local dir=$1 root=$2 tls=${3:-}
    if [ -n "$tls" ]; then
        [ "$tls" = https ] || return 1
        if ! _nginx_make_certificates "$dir" >"$dir/openssl.log" 2>&1; then
            cat -- "$dir/openssl.log" >"$dir/error.log"
            return 1
        fi
        export nginx_ca_file=$dir/tls/ca.pem
        printf 'nginx: HTTPS with a certificate from a CA made for this run: %s\n' "$nginx_ca_file"
    fi
    # Another program may take the free port before nginx binds it: try again.
    for _ in 1 2 3; do
        nginx_port=$(_nginx_free_port)
        _nginx_write_config "$dir" "$root" "$nginx_port" "$tls"
        nginx -p "$dir/" -e "$dir/error.log" -c "$dir/nginx.conf" &
        nginx_pid=$!
        if _nginx_ready; then
            return 0
        fi
        nginx_stop
    done
    return 1
}
