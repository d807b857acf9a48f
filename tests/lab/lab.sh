#!/usr/bin/env bash
# Link lab: emulated network links in network namespaces, for loomlink's scenario tests.
#
#   lab.sh up [-n N] [-d 40,25,15] [-u 40,25,15] [-s LINK:ROUTER]... [-k eth,wlan,wwan] [-H name,name] [-w] [-D] [-p]
#             [-P home|far]
#   lab.sh down | status | env
#   lab.sh cut LINK | heal LINK
#   lab.sh rate LINK MBIT       reshape a link's download (its rate collapses, or recovers)
#   lab.sh delay LINK RTT_MS [JITTER_MS]   a round trip for the link (0: none), at any time
#   lab.sh loss LINK PERCENT    drop that share of the link's frames, both ways (0: none)
#   lab.sh carrier LINK off|on  the link's cable pulled (the client's interface loses its carrier) or back
#   lab.sh readdress LINK HOST  the link's client address becomes 10.77.LINK.HOST (a new DHCP lease)
#   lab.sh plug [STEM [MBIT]]   a new adapter, link N+1 (STEM-lab<N+1>, default usb, 30 Mbit/s), after start
#   lab.sh exec CMD...          run CMD inside the client namespace
#   lab.sh phone CMD...         run CMD inside the phone namespace (with -p)
#
# Environment: LAB_ID (lower-case letters and digits; empty by default) names one lab, so that
# several labs can exist at once: namespaces ll-client, ll-r1... or ll-<id>-client, ll-<id>-r1...
# LAB_DIR is the run directory (default /tmp/loomlink-lab/<id or "default">).
# See tests/lab/README.md.
set -Eeuo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
LAB_ID=${LAB_ID:-}
if [[ -n $LAB_ID && ! $LAB_ID =~ ^[a-z0-9]{1,8}$ ]]; then
  echo "lab: LAB_ID must be 1 to 8 lower-case letters or digits" >&2
  exit 2
fi
prefix="ll-${LAB_ID:+$LAB_ID-}"
base=/tmp/loomlink-lab
dir=${LAB_DIR:-$base/${LAB_ID:-default}}
www=$base/www # content shared by every lab, generated once
client="${prefix}client"
# -p: a phone on the PC's home network: its own namespace, linked to the client by "lan-phone".
phone="${prefix}phone"
phone_pc=192.168.77.1 phone_ip=192.168.77.2
internet=198.18.0.1

die() { echo "lab: $*" >&2; exit 1; }
need_root() {
  [[ $(id -u) -eq 0 ]] || die "needs root (network namespaces, veth, tc)"
  command -v ip >/dev/null && command -v tc >/dev/null || die "needs iproute2 (ip, tc)"
  [[ -x ${NGINX:-/usr/sbin/nginx} ]] || die "needs nginx at ${NGINX:-/usr/sbin/nginx}"
}
in_client() { ip netns exec "$client" "$@"; }
# The client's own hosts file and resolv.conf: "ip netns exec" mounts /etc/netns/<namespace>/* over /etc.
hosts_dir=/etc/netns/$client

# The lab's own namespaces, and nothing else: exactly <prefix>client and <prefix>r<number>.
lab_namespaces() {
  ip netns list 2>/dev/null | awk '{print $1}' | grep -E "^${prefix}(client|phone|r[0-9]+)\$" || true
}

# Named link profiles for "up -P": per link "RTT_MS:JITTER_MS:UPLINK_QUEUE_MS" (the queue is the
# client-side tbf's latency: how long upload may wait in it).
declare -A profiles=(
  [home]="12:2:40 25:15:40 60:30:1000" # cable, a busy Wi-Fi, LTE with a deep uplink queue
  [far]="40:0:40 80:30:40 200:80:40"   # the same links to a server far away
)

# ---------------------------------------------------------------- content
# Files served by every router. Range-test files are prefixes of one deterministic stream
# (AES-128-CTR keystream, key 000102..0f, IV 0), so a test can check any byte range.
file_sizes=(1 500000 16777215 104857600)
down_sizes=(1000000 10000000 25000000 100000000)
lab_stream() { # bytes
  head -c "$1" /dev/zero |
    openssl enc -aes-128-ctr -nosalt -K 000102030405060708090a0b0c0d0e0f -iv 00000000000000000000000000000000
}
make_content() {
  mkdir -p "$www"
  (
    flock 9
    mkdir -p "$www/files" "$www/down"
    for s in "${file_sizes[@]}"; do
      f="$www/files/$s"
      [[ -f $f && $(stat -c %s "$f") -eq $s ]] && continue
      lab_stream "$s" >"$f.tmp" && mv "$f.tmp" "$f"
    done
    for s in "${down_sizes[@]}"; do
      f="$www/down/$s"
      [[ -f $f && $(stat -c %s "$f") -eq $s ]] && continue
      truncate -s "$s" "$f" # sparse: zeros, nothing on disk
    done
  ) 9>"$base/www.lock"
}

# A private CA and a certificate for the internet address (and the name lab.test), for HTTPS.
# Trust it with SSL_CERT_FILE=/tmp/loomlink-lab/tls/ca.pem (curl: --cacert).
make_tls() {
  local t="$base/tls"
  [[ -f $t/server.pem && -f $t/ca.pem ]] && return
  mkdir -p "$t"
  (
    flock 9
    [[ -f $t/server.pem ]] && exit 0
    openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=loomlink lab CA" \
      -keyout "$t/ca.key" -out "$t/ca.pem" 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -subj "/CN=$internet" -keyout "$t/server.key" -out "$t/server.csr" 2>/dev/null
    printf 'subjectAltName=IP:%s,DNS:lab.test\nextendedKeyUsage=serverAuth\n' "$internet" >"$t/ext.cnf"
    openssl x509 -req -in "$t/server.csr" -CA "$t/ca.pem" -CAkey "$t/ca.key" -CAcreateserial -days 3650 \
      -extfile "$t/ext.cnf" -out "$t/server.tmp" 2>/dev/null
    mv "$t/server.tmp" "$t/server.pem"
  ) 9>"$base/tls.lock"
}

# ---------------------------------------------------------------- state
save_env() {
  {
    echo "N=$N"
    echo "NAMES=(${NAMES[*]})"
    echo "ROUTER=(${ROUTER[*]})"
    echo "DOWN=(${DOWN[*]})"
    echo "UP=(${UP[*]})"
    echo "PHONE=${PHONE:-}"
  } >"$dir/lab.env"
}
load_env() {
  [[ -f $dir/lab.env ]] || die "no lab is up (no $dir/lab.env); run: lab.sh up"
  # shellcheck disable=SC1091
  source "$dir/lab.env"
}
routers() { printf '%s\n' "${ROUTER[@]}" | sort -un; }

# ---------------------------------------------------------------- down
down() {
  # the delay lines, nginx and the name servers first, by the pid files the lab wrote
  for pidfile in "$dir"/delay*.pid; do
    [[ -f $pidfile ]] || continue
    stop_line "$pidfile"
  done
  for pidfile in "$dir"/r*/nginx.pid "$dir"/r*/dnsmasq.pid; do
    [[ -f $pidfile ]] || continue
    pid=$(cat "$pidfile" 2>/dev/null || true)
    [[ $pid =~ ^[0-9]+$ ]] && kill "$pid" 2>/dev/null || true
  done
  # anything else still running inside the lab's namespaces (a loomlink or curl of a test that died)
  local nss pids
  nss=$(lab_namespaces)
  for ns in $nss; do
    pids=$(ip netns pids "$ns" 2>/dev/null || true)
    [[ -n $pids ]] && kill $pids 2>/dev/null || true
  done
  for _ in $(seq 1 20); do
    pids=""
    for ns in $nss; do pids+=$(ip netns pids "$ns" 2>/dev/null || true); done
    [[ -z $pids ]] && break
    sleep 0.1
  done
  for ns in $nss; do
    pids=$(ip netns pids "$ns" 2>/dev/null || true)
    [[ -n $pids ]] && kill -9 $pids 2>/dev/null || true
    ip netns delete "$ns" 2>/dev/null || true
  done
  rm -rf "$hosts_dir"
  rm -f "$dir/lab.env" "$dir"/delay*.conf "$dir"/delay*.stats "$dir"/delay*.log "$dir"/loss* "$dir"/addr*
}

# ---------------------------------------------------------------- up
nginx_conf() { # router number, public address
  local r=$1 public=$2 rd="$dir/r$1"
  mkdir -p "$rd/temp" "$rd/logs"
  sed -e "s|@DIR@|$rd|g" -e "s|@WWW@|$www|g" -e "s|@PUBLIC@|$public|g" -e "s|@INTERNET@|$internet|g" \
    -e "s|@ROUTER@|$r|g" -e "s|@TLS@|$base/tls|g" "$here/nginx.conf.in" >"$rd/nginx.conf"
}

# A router's name server, as a home router runs one: on the router's own link addresses and on the
# internet address (a public resolver that every router reaches). Every router knows the names under
# dns.test; router r alone knows r<r>.lan (a name of its local network); other names under test and
# lan do not exist. Answers live 30 s.
name_server() { # router number
  local r=$1 rd="$dir/r$1" listen=(--listen-address="$internet")
  for ((i = 1; i <= N; i++)); do
    [[ ${ROUTER[i - 1]} == "$r" ]] && listen+=(--listen-address="10.77.$i.1")
  done
  ip netns exec "${prefix}r$r" dnsmasq --conf-file=/dev/null --pid-file="$rd/dnsmasq.pid" --user=root --group=root \
    --bind-interfaces "${listen[@]}" --no-resolv --no-hosts --no-poll --local=/test/ --local=/lan/ \
    --address=/dns.test/"$internet" --address=/r"$r".lan/"$internet" --local-ttl=30 \
    --log-queries --log-facility="$rd/logs/dnsmasq.log"
}

up() {
  N=3
  local downs="" ups="" kinds="eth,wlan,wwan" shares=() names="" by_source="" dns="" with_phone="" profile=""
  while getopts "n:d:u:s:k:H:wDpP:" opt; do
    case $opt in
      n) N=$OPTARG ;;
      d) downs=$OPTARG ;;
      u) ups=$OPTARG ;;
      s) shares+=("$OPTARG") ;;
      k) kinds=$OPTARG ;;
      H) names=$OPTARG ;;
      w) by_source=1 ;;
      D) dns=1 ;;
      p) with_phone=1 ;;
      P) profile=$OPTARG ;;
      *) die "usage: lab.sh up [-n N] [-d rates] [-u rates] [-s LINK:ROUTER] [-k kinds] [-H names] [-w] [-D] [-p] [-P profile]" ;;
    esac
  done
  [[ $N =~ ^[1-9]$ ]] || die "-n takes 1 to 9 links"
  local defaults=(40 25 15 30 20 10 35 25 15)
  if [[ -n $downs ]]; then IFS=, read -r -a DOWN <<<"$downs"; else DOWN=("${defaults[@]:0:$N}"); fi
  if [[ -n $ups ]]; then IFS=, read -r -a UP <<<"$ups"; else UP=("${DOWN[@]}"); fi
  IFS=, read -r -a kind_list <<<"$kinds"
  [[ ${#DOWN[@]} -eq $N && ${#UP[@]} -eq $N ]] || die "-d and -u need one rate per link"
  NAMES=() ROUTER=()
  for ((i = 1; i <= N; i++)); do
    NAMES+=("${kind_list[$(((i - 1) % ${#kind_list[@]}))]}-lab$i")
    ROUTER+=("$i")
  done
  for s in "${shares[@]}"; do
    [[ $s =~ ^([1-9]):([1-9])$ ]] || die "-s takes LINK:ROUTER, e.g. 2:1"
    local l=${BASH_REMATCH[1]} r=${BASH_REMATCH[2]}
    ((l <= N && r <= N)) || die "-s $s: no such link or router"
    ROUTER[l - 1]=$r
  done
  for x in "${DOWN[@]}" "${UP[@]}"; do [[ $x =~ ^[0-9]+$ && $x -gt 0 ]] || die "rates are whole Mbit/s"; done
  [[ $names =~ ^[A-Za-z0-9.,-]*$ ]] || die "-H takes host names separated by commas"
  local shape=()
  if [[ -n $profile ]]; then
    [[ -n ${profiles[$profile]:-} ]] || die "-P: no profile '$profile' (profiles: ${!profiles[*]})"
    read -r -a shape <<<"${profiles[$profile]}"
  fi

  down # a half-built or older lab goes first
  mkdir -p "$dir"
  rm -rf "$dir"/r[0-9]*
  make_content
  make_tls
  trap 'echo "lab: bring-up failed; cleaning up" >&2; down' ERR

  ip netns add "$client"
  # Names that programs in the client resolve to the internet address (with -H; lab.test then too).
  if [[ -n $names ]]; then
    mkdir -p "$hosts_dir"
    printf '127.0.0.1 localhost\n::1 localhost\n%s lab.test %s\n' "$internet" "${names//,/ }" >"$hosts_dir/hosts"
  fi
  # -D: the client asks the public resolver, which its preferred link reaches (as at home).
  if [[ -n $dns ]]; then
    command -v dnsmasq >/dev/null || die "-D needs dnsmasq (package dnsmasq-base)"
    mkdir -p "$hosts_dir"
    printf 'nameserver %s\noptions timeout:2 attempts:2\n' "$internet" >"$hosts_dir/resolv.conf"
  fi
  in_client sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0
  ip -n "$client" link set lo up
  for r in $(routers); do
    local ns="${prefix}r$r"
    ip netns add "$ns"
    ip netns exec "$ns" sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0
    ip -n "$ns" link set lo up
    ip -n "$ns" addr add "$internet/32" dev lo
  done
  for ((i = 1; i <= N; i++)); do
    local name=${NAMES[i - 1]} r=${ROUTER[i - 1]} ns="${prefix}r${ROUTER[i - 1]}" peer="rt-lab$i"
    ip -n "$client" link add "$name" type veth peer name "$peer" netns "$ns"
    ip -n "$client" addr add "10.77.$i.2/24" dev "$name"
    # The router's end of the link is a port of the router's LAN bridge, which holds the gateway
    # address: a delay line is put in by moving that port (see delay_link). The bridge's MAC is its
    # own from the start, so the client's ARP entry for the gateway stays valid when ports move.
    ip -n "$ns" link add "br-lab$i" address "$(printf '02:4c:4c:00:%02x:01' "$i")" type bridge forward_delay 0
    ip -n "$ns" link set "$peer" master "br-lab$i"
    ip -n "$ns" addr add "10.77.$i.1/24" dev "br-lab$i"
    ip -n "$client" link set "$name" up
    ip -n "$ns" link set "$peer" up
    ip -n "$ns" link set "br-lab$i" up
    # Like a desktop network manager: a default route through every link, a different metric each.
    ip -n "$client" route add default via "10.77.$i.1" dev "$name" metric $((100 * i))
    # -w: a packet leaves through the link of its source address, as Windows sends it (Wine can tie a
    # socket to a link only by binding its address).
    if [[ -n $by_source ]]; then
      ip -n "$client" rule add from "10.77.$i.2" lookup $((100 + i))
      ip -n "$client" route add default via "10.77.$i.1" dev "$name" table $((100 + i))
    fi
    # Download is shaped on the router's side of the link, upload on the client's side.
    tc -n "$ns" qdisc add dev "$peer" root tbf rate "${DOWN[i - 1]}mbit" burst $((DOWN[i - 1] * 2000 > 32000 ? DOWN[i - 1] * 2000 : 32000)) latency 40ms
    local queue=40
    if ((i <= ${#shape[@]})); then queue=${shape[i - 1]##*:}; fi
    tc -n "$client" qdisc add dev "$name" root tbf rate "${UP[i - 1]}mbit" burst $((UP[i - 1] * 2000 > 32000 ? UP[i - 1] * 2000 : 32000)) latency "${queue}ms"
  done
  # Each router answers every source through its first link, so a packet that left the client
  # through the wrong link still reaches a router and shows up in the wrong access log.
  for r in $(routers); do
    for ((i = 1; i <= N; i++)); do
      if [[ ${ROUTER[i - 1]} == "$r" ]]; then
        ip -n "${prefix}r$r" route add default via "10.77.$i.2" dev "br-lab$i"
        break
      fi
    done
  done
  for r in $(routers); do
    nginx_conf "$r" "203.0.113.$r"
    ip netns exec "${prefix}r$r" "${NGINX:-/usr/sbin/nginx}" -q -p "$dir/r$r" -c "$dir/r$r/nginx.conf" -e "$dir/r$r/logs/error.log"
    if [[ -n $dns ]]; then name_server "$r"; fi
  done
  if [[ -n $with_phone ]]; then add_phone; fi
  save_env
  for ((i = 1; i <= N && i <= ${#shape[@]}; i++)); do
    IFS=: read -r rtt jitter _ <<<"${shape[i - 1]}"
    delay_link "$i" "$rtt" "$jitter" >/dev/null
  done
  # nginx daemonizes; wait until every router answers through its own link
  for ((i = 1; i <= N; i++)); do
    local ok=0
    for _ in $(seq 1 50); do
      if in_client curl -s -o /dev/null --max-time 2 --interface "${NAMES[i - 1]}" "http://$internet/cdn-cgi/trace"; then
        ok=1
        break
      fi
      sleep 0.1
    done
    ((ok)) || die "router of ${NAMES[i - 1]} does not answer"
  done
  trap - ERR
  status
}

# The phone's network: a link of the PC with a private address and no way to the internet but the PC.
add_phone() {
  ip netns add "$phone"
  ip -n "$phone" link set lo up
  ip -n "$client" link add lan-phone type veth peer name eth0 netns "$phone"
  ip -n "$client" addr add "$phone_pc/24" dev lan-phone
  ip -n "$phone" addr add "$phone_ip/24" dev eth0
  ip -n "$client" link set lan-phone up
  ip -n "$phone" link set eth0 up
  PHONE=1
}

# ---------------------------------------------------------------- status, cut, heal
status() {
  load_env
  echo "lab ${LAB_ID:-default}: client namespace $client, run dir $dir"
  for ((i = 1; i <= N; i++)); do
    local name=${NAMES[i - 1]} r=${ROUTER[i - 1]} index state=up
    index=$(ip -n "$client" -o link show dev "$name" 2>/dev/null | cut -d: -f1 || echo "?")
    local ip
    ip=$(client_ip "$i")
    ip -n "${prefix}r$r" route show type blackhole 2>/dev/null | grep -q "^blackhole $ip " && state=cut
    ip -n "${prefix}r$r" link show dev "rt-lab$i" 2>/dev/null | grep -q "state DOWN" && state=nocarrier
    local rtt=0 jitter=0 loss=0 drops=""
    if [[ -f $dir/delay$i.conf ]]; then
      read -r rtt jitter <"$dir/delay$i.conf"
      rtt=$(((rtt + 250) / 500)) jitter=$(((jitter + 250) / 500)) # one-way µs to round-trip ms
      [[ -f $dir/delay$i.stats ]] && drops=$(line_drops "$dir/delay$i.stats")
    fi
    [[ -f $dir/loss$i ]] && loss=$(cat "$dir/loss$i")
    echo "link $i name=$name index=$index ip=$ip gw=10.77.$i.1 metric=$((100 * i)) router=${prefix}r$r public=203.0.113.$r down=${DOWN[i - 1]} up=${UP[i - 1]} state=$state rtt=$rtt jitter=$jitter loss=$loss${drops:+ line_drops=$drops} log=$dir/r$r/logs/access.log"
  done
  echo "probe url: http://$internet/cdn-cgi/trace (also https, CA $base/tls/ca.pem)"
  echo "speed url: http://$internet/__down?bytes=25000000 (bytes: ${down_sizes[*]})"
  echo "files:     http://$internet/files/<size> (sizes: ${file_sizes[*]}; content in $www/files)"
  [[ -f $hosts_dir/resolv.conf ]] && echo "names:     <any>.dns.test and r<router>.lan (that router only), from $internet:53 and each router's link address"
  echo "run:       ip netns exec $client <command>"
  if [[ -n ${PHONE:-} ]]; then echo "phone:     namespace $phone ip=$phone_ip pc=$phone_pc (the client's lan-phone)"; fi
}

link_args() { # link number → sets i, r, ns
  load_env
  [[ ${1:-} =~ ^[1-9]$ ]] && (($1 <= N)) || die "no link ${1:-}; links are 1 to $N"
  i=$1 r=${ROUTER[$1 - 1]} ns="${prefix}r${ROUTER[$1 - 1]}"
}
# A cut drops everything the router would send to that link's client: connections over it hang
# and new ones time out, while the interface itself stays up (as when the line behind a modem dies).
cut_link() {
  link_args "$@"
  ip -n "$ns" route replace blackhole "$(client_ip "$i")/32"
  echo "link $i (${NAMES[i - 1]}) cut"
}
heal_link() {
  link_args "$@"
  ip -n "$ns" route del blackhole "$(client_ip "$i")/32" 2>/dev/null || true
  echo "link $i (${NAMES[i - 1]}) healed"
}

# A new adapter after start, as when a phone is plugged in for tethering: link N+1 to a router of its
# own (public address 203.0.113.<router>), named <stem>-lab<N+1>, shaped at MBIT both ways.
plug_link() {
  load_env
  ((N < 9)) || die "plug: the lab has 9 links already"
  local stem=${1:-usb} mbit=${2:-30}
  [[ $stem =~ ^[a-z]{1,6}$ ]] || die "plug: a name stem of 1 to 6 letters, not '$stem'"
  [[ $mbit =~ ^[0-9]{1,4}$ && $mbit -gt 0 ]] || die "plug: a rate in whole Mbit/s, not '$mbit'"
  local i=$((N + 1)) r=$((N + 1))
  while printf '%s\n' "${ROUTER[@]}" | grep -qx "$r"; do r=$((r + 1)); done
  local name="$stem-lab$i" ns="${prefix}r$r" peer="rt-lab$i" burst=$((mbit * 2000 > 32000 ? mbit * 2000 : 32000))
  ip netns add "$ns"
  ip netns exec "$ns" sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0
  ip -n "$ns" link set lo up
  ip -n "$ns" addr add "$internet/32" dev lo
  ip -n "$client" link add "$name" type veth peer name "$peer" netns "$ns"
  ip -n "$client" addr add "10.77.$i.2/24" dev "$name"
  ip -n "$ns" link add "br-lab$i" address "$(printf '02:4c:4c:00:%02x:01' "$i")" type bridge forward_delay 0
  ip -n "$ns" link set "$peer" master "br-lab$i"
  ip -n "$ns" addr add "10.77.$i.1/24" dev "br-lab$i"
  ip -n "$ns" link set "$peer" up
  ip -n "$ns" link set "br-lab$i" up
  tc -n "$ns" qdisc add dev "$peer" root tbf rate "${mbit}mbit" burst "$burst" latency 40ms
  tc -n "$client" qdisc add dev "$name" root tbf rate "${mbit}mbit" burst "$burst" latency 40ms
  ip -n "$ns" route add default via "10.77.$i.2" dev "br-lab$i"
  nginx_conf "$r" "203.0.113.$r"
  ip netns exec "$ns" "${NGINX:-/usr/sbin/nginx}" -q -p "$dir/r$r" -c "$dir/r$r/nginx.conf" -e "$dir/r$r/logs/error.log"
  N=$i
  NAMES+=("$name") ROUTER+=("$r") DOWN+=("$mbit") UP+=("$mbit")
  save_env
  # the client sees the adapter come up last, with its route, as a network manager brings it up
  ip -n "$client" link set "$name" up
  ip -n "$client" route add default via "10.77.$i.1" dev "$name" metric $((100 * i))
  for _ in $(seq 1 50); do
    in_client curl -s -o /dev/null --max-time 2 --interface "$name" "http://$internet/cdn-cgi/trace" && break
    sleep 0.1
  done
  echo "link $i ($name) plugged in"
}

# The client's address on link i: 10.77.i.2 unless readdress gave it another.
client_ip() { cat "$dir/addr$1" 2>/dev/null || echo "10.77.$1.2"; }

# A new lease on the link: the client's address changes under whatever runs over it (connections on
# the old address stall), the routes stay. Not with -w, whose rules name the first address.
readdress_link() {
  link_args "$1"
  [[ ${2:-} =~ ^[0-9]{1,3}$ ]] && (($2 >= 2 && $2 <= 254)) || die "readdress: a host number 2 to 254, not '${2:-}'"
  local name=${NAMES[i - 1]} old new="10.77.$i.$2"
  old=$(client_ip "$i")
  if [[ $old != "$new" ]]; then
    # the new address first, promoted when the old one goes, so the link's routes stay
    in_client sysctl -qw "net.ipv4.conf.$name.promote_secondaries=1"
    ip -n "$client" addr add "$new/24" dev "$name"
    ip -n "$client" addr del "$old/24" dev "$name"
    ip -n "$client" route replace default via "10.77.$i.1" dev "$name" metric $((100 * i))
    echo "$new" >"$dir/addr$i"
    if ip -n "$ns" route show type blackhole | grep -q "^blackhole $old "; then
      ip -n "$ns" route del blackhole "$old/32"
      ip -n "$ns" route replace blackhole "$new/32"
    fi
    # a router answers every source through its first link, by that link's client address
    if ip -n "$ns" route show default | grep -q "via $old "; then
      ip -n "$ns" route replace default via "$new" dev "br-lab$i"
    fi
  fi
  echo "link $i (${NAMES[i - 1]}) address $new"
}

# The link's cable pulled or plugged in again: the router's end goes down, so the client's interface
# stays up but loses its carrier (no RUNNING flag), as when a modem is switched off.
carrier_link() {
  link_args "$1"
  case ${2:-} in
    off) ip -n "$ns" link set "rt-lab$i" down ;;
    on) ip -n "$ns" link set "rt-lab$i" up ;;
    *) die "carrier: off or on, not '${2:-}'" ;;
  esac
  echo "link $i (${NAMES[i - 1]}) carrier $2"
}

# The link's download rate from now on, as the router shapes it.
rate_link() {
  link_args "$1"
  [[ ${2:-} =~ ^[0-9]+(\.[0-9]+)?$ ]] || die "rate: a rate in Mbit/s, not '${2:-}'"
  tc -n "$ns" qdisc change dev "rt-lab$i" root tbf rate "${2}mbit" burst 32000 latency 40ms
  echo "link $i (${NAMES[i - 1]}) at $2 Mbit/s"
}

# ---------------------------------------------------------------- delay and loss
# A link's delay line: its router-end veth leaves the LAN bridge for a small bridge of its own with one
# TAP (dla-lab<i>); a second TAP (dlb-lab<i>) joins the LAN bridge, and tests/lab/delay_line.c forwards
# frames between the two after the delay. The tbf shaper stays on the veth.
#
#   eth-lab1 ── rt-lab1 ─┬─ dl-lab1 ─┬─ dla-lab1 ⇄ delay_line ⇄ dlb-lab1 ─┬─ br-lab1 10.77.1.1 ── nginx
#    (client)    (tbf)
line_src=$here/delay_line.c
line_bin=$base/bin/delay_line

# Builds the delay line with the system's compiler on first use, and again when its source is newer.
build_line() {
  [[ -x $line_bin && ! $line_src -nt $line_bin ]] && return
  command -v cc >/dev/null || die "delay needs a C compiler (cc)"
  mkdir -p "$base/bin"
  (
    flock 9
    [[ -x $line_bin && ! $line_src -nt $line_bin ]] && exit 0
    cc -O2 -Wall -Wextra -Werror -std=c11 -o "$line_bin.$$" "$line_src" && mv "$line_bin.$$" "$line_bin"
  ) 9>"$base/bin.lock" || die "cannot build $line_src"
}

# Ends the delay line of a pid file (only if that pid is still a delay line) and waits for it.
stop_line() { # pid file
  local pid
  pid=$(cat "$1" 2>/dev/null || true)
  rm -f "$1"
  [[ $pid =~ ^[0-9]+$ && $(cat "/proc/$pid/comm" 2>/dev/null) == delay_line ]] || return 0
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 1 30); do
    [[ -d /proc/$pid ]] || return 0
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
}

line_running() { # link
  local pid
  pid=$(cat "$dir/delay$1.pid" 2>/dev/null || true)
  [[ $pid =~ ^[0-9]+$ && $(cat "/proc/$pid/comm" 2>/dev/null) == delay_line ]]
}

# Frames the line dropped (a full queue, a frame too long, a failed write), both ways, from its stats.
line_drops() { # stats file
  tr ' ' '\n' <"$1" | awk -F= '/_(drops|cut|write_errors)=/ {n += $2} END {print n + 0}'
}

delay_link() {
  link_args "$1"
  [[ ${2:-} =~ ^[0-9]{1,5}$ ]] || die "delay: a round trip in whole ms, not '${2:-}'"
  [[ ${3:-0} =~ ^[0-9]{1,5}$ ]] || die "delay: a jitter in whole ms, not '${3:-}'"
  local rtt=$2 jitter=${3:-0} peer="rt-lab$i"
  ((rtt <= 20000 && jitter <= 20000)) || die "delay: at most 20000 ms"
  if ((rtt == 0)); then
    # back to the plain link: the veth into the LAN bridge first, so traffic flows all the while
    if [[ -f $dir/delay$i.pid || -f $dir/delay$i.conf ]]; then
      ip -n "$ns" link set "$peer" master "br-lab$i" 2>/dev/null || true
      stop_line "$dir/delay$i.pid"
      for dev in "dl-lab$i" "dla-lab$i" "dlb-lab$i"; do ip -n "$ns" link del "$dev" 2>/dev/null || true; done
      rm -f "$dir/delay$i.conf" "$dir/delay$i.stats" "$dir/delay$i.log"
    fi
    echo "link $i (${NAMES[i - 1]}) without delay"
    return
  fi
  # One way: half the round trip, and half the jitter (the round trip varies by up to ± the jitter).
  printf '%d %d\n' $((rtt * 500)) $((jitter * 500)) >"$dir/delay$i.conf"
  if line_running "$i"; then
    kill -HUP "$(cat "$dir/delay$i.pid")" # the running line takes the new values for the frames to come
    echo "link $i (${NAMES[i - 1]}) round trip $rtt ms ± $jitter ms"
    return
  fi
  build_line
  local a="dla-lab$i" b="dlb-lab$i" small="dl-lab$i"
  for dev in "$small" "$a" "$b"; do ip -n "$ns" link del "$dev" 2>/dev/null || true; done
  ip -n "$ns" tuntap add dev "$a" mode tap
  ip -n "$ns" tuntap add dev "$b" mode tap
  # A MAC of its own (else it takes a port's) and no ARP answers for the router's addresses: either
  # would let the client reach the router through this bridge, around the line.
  ip -n "$ns" link add "$small" address "$(printf '02:4c:4c:01:%02x:01' "$i")" type bridge forward_delay 0
  ip netns exec "$ns" sysctl -qw "net.ipv4.conf.$small.arp_ignore=8" "net.ipv6.conf.$small.disable_ipv6=1" \
    "net.ipv6.conf.$a.disable_ipv6=1" "net.ipv6.conf.$b.disable_ipv6=1"
  ip -n "$ns" link set "$a" master "$small"
  ip -n "$ns" link set "$b" master "br-lab$i"
  for dev in "$a" "$b" "$small"; do ip -n "$ns" link set "$dev" up; done
  # Real-time priority, where allowed, keeps frames within about a millisecond of their due time under load.
  local rt=()
  if chrt -f 1 true 2>/dev/null; then rt=(chrt -f 1); fi
  rm -f "$dir/delay$i.stats"
  # its own session: a caller that ends lab.sh's process group does not end the line
  ip netns exec "$ns" setsid "${rt[@]}" "$line_bin" -a "$a" -b "$b" -d $((rtt * 500)) -j $((jitter * 500)) \
    -s "$dir/delay$i.stats" -c "$dir/delay$i.conf" </dev/null >"$dir/delay$i.log" 2>&1 &
  echo $! >"$dir/delay$i.pid"
  for _ in $(seq 1 50); do
    [[ -f $dir/delay$i.stats ]] && break
    sleep 0.05
  done
  [[ -f $dir/delay$i.stats ]] && line_running "$i" || die "delay line of link $i did not start: $(cat "$dir/delay$i.log")"
  ip -n "$ns" link set "$peer" master "$small"
  echo "link $i (${NAMES[i - 1]}) round trip $rtt ms ± $jitter ms"
}

# Drops a share of the link's frames, both ways, at the router's end of the link. That end is a bridge
# port, so the rules sit in the bridge family (an inet rule never sees its frames).
loss_link() {
  link_args "$1"
  [[ ${2:-} =~ ^[0-9]{1,3}(\.[0-9])?$ ]] || die "loss: a share in percent (0 to 100, one decimal), not '${2:-}'"
  command -v nft >/dev/null || die "loss needs nft (package nftables)"
  local permille peer="rt-lab$i" table="lablink$i"
  permille=$(awk -v p="$2" 'BEGIN {printf "%d", p * 10 + 0.5}')
  ((permille <= 1000)) || die "loss: at most 100 %"
  ip netns exec "$ns" nft delete table bridge "$table" 2>/dev/null || true
  rm -f "$dir/loss$i"
  if ((permille > 0)); then
    ip netns exec "$ns" nft -f - <<EOF
table bridge $table {
  chain input { type filter hook input priority 0; iifname "$peer" numgen random mod 1000 < $permille drop; }
  chain forward {
    type filter hook forward priority 0
    iifname "$peer" numgen random mod 1000 < $permille drop
    oifname "$peer" numgen random mod 1000 < $permille drop
  }
  chain output { type filter hook output priority 0; oifname "$peer" numgen random mod 1000 < $permille drop; }
}
EOF
    echo "$2" >"$dir/loss$i"
  fi
  echo "link $i (${NAMES[i - 1]}) loses $2 % of its frames"
}

cmd=${1:-}
shift || true
case $cmd in
  up) need_root; up "$@" ;;
  down) need_root; down ;;
  status) need_root; status ;;
  env) load_env; declare -p N NAMES ROUTER DOWN UP ;;
  cut) need_root; cut_link "$@" ;;
  heal) need_root; heal_link "$@" ;;
  rate) need_root; rate_link "$@" ;;
  delay) need_root; delay_link "$@" ;;
  loss) need_root; loss_link "$@" ;;
  carrier) need_root; carrier_link "$@" ;;
  readdress) need_root; readdress_link "$@" ;;
  plug) need_root; plug_link "$@" ;;
  exec) need_root; in_client "$@" ;;
  phone) need_root; ip netns exec "$phone" "$@" ;;
  *) sed -n '2,18p' "$0" >&2; exit 2 ;;
esac
