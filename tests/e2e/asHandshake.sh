#!/usr/bin/env bash
# The handshake steps, the session keys and the device log-on against the
# independent test AS, in test namespaces: cli 10.200.0.9 <-> AS A 10.200.0.1
# (port 8100) and AS B 10.200.0.2 (port 8200). Each run of the client program
# is one connection of AS A's scenario, in order.
set -u
source "$OSTREL_SOURCE_DIR/tests/harness/netns.sh"
BIN=$OSTREL_BINARY_DIR/tests/e2e_asHandshake
PEER=$OSTREL_SOURCE_DIR/tests/peers/testAs.py
/usr/bin/python3 -c 'import cryptography' 2>/dev/null || { echo "python3-cryptography missing"; exit 1; }

h_init
h_netns cli
h_netns as
h_veth cli eth0 10.200.0.9/24 as eth0 10.200.0.1/24
ip -n "$(h_ns as)" addr add 10.200.0.2/24 dev eth0
ip -n "$(h_ns as)" addr add fd00:200::1/64 dev eth0 nodad
ip -n "$(h_ns cli)" addr add fd00:200::9/64 dev eth0 nodad

W=$H_WORK
PW=secret-pw
PW_MD5=$(printf %s "$PW" | md5sum | cut -d' ' -f1 | tr a-f A-F)
cat >"$W/a.json" <<JSON
{"accounts": {"alice@test": {"password": "$PW"}},
 "connections": [
  {"answers": {"1": {}, "2": {}, "3": {}}},
  {"answers": {"1": {}, "2": {}, "3": {}}},
  {"answers": {"1": {"result": 201}}},
  {"answers": {"1": {"wrong_hmac": true}}},
  {"answers": {"1": {"nr_len": 31}}},
  {"answers": {"1": {"wrong_crc": true}}},
  {"answers": {"1": {}, "2": {"data_not_nr": true}}},
  {"answers": {"1": {"result": 207}}},
  {"answers": {"1": {"redirect": {"host": "10.200.0.2", "port": 8200}}}},
  {"answers": {"1": {"redirect_without_host": true}}},
  {"answers": {"1": {}, "2": {}, "3": {"result": 2}}},
  {"answers": {"1": {}, "2": {}, "3": {"body": {"devid": "dev-1", "nation": "x"}}}},
  {"answers": {"1": {}, "2": {}, "3": {"body": {"devid": "dev-1", "sgeo_update": true}},
               "12": {"pushes": [{"cmd": 6, "delay": 0.1}], "stamp": 7, "records": [{"ip": "10.200.0.1", "port": 8100, "lat": 3990, "lon": 11640},
                                             {"ip": "10.200.0.2", "port": 8200, "lat": -3386, "lon": 15120}]}}},
  {"answers": {"1": {"redirect": {"host": "fd00:200::1", "port": 8100, "isipv4": false}}}},
  {"answers": {"1": {"delay": 0.5}, "2": {"delay": 0.5}, "3": {"body": {"devid": "dev-1", "sgeo_update": true}},
               "12": {"silence": true}}}
 ]}
JSON
cat >"$W/b.json" <<JSON
{"accounts": {"alice@test": {"password": "$PW"}},
 "connections": [{"answers": {"1": {}, "2": {}, "3": {"body": {"devid": "dev-b"}}}}]}
JSON

h_bg as asA /usr/bin/python3 "$PEER" --listen 10.200.0.1:8100 --listen '[fd00:200::1]:8100' \
    --scenario "$W/a.json" --transcript "$W/a.jsonl" >"$W/a.out" 2>"$W/a.err"
h_bg as asB /usr/bin/python3 "$PEER" --listen 10.200.0.2:8200 \
    --scenario "$W/b.json" --transcript "$W/b.jsonl" >"$W/b.out" 2>"$W/b.err"
h_wait_log "$W/a.out" READY && h_wait_log "$W/b.out" READY
grep -q READY "$W/a.out" || { cat "$W/a.err"; h_fail "test AS A ready"; h_done; exit 1; }

client() { h_exec_shared cli "$BIN" "$@" 2>/dev/null; }
# expect WHAT PATTERN OUTPUT: every line of PATTERN (a regex per line) is in OUTPUT
expect()
{
    local what=$1 want=$2 got=$3 line
    while IFS= read -r line; do
        if ! grep -qE -- "^$line\$" <<<"$got"; then
            h_fail "$what: no line '$line' in: $(tr '\n' '|' <<<"$got")"
            return
        fi
    done <<<"$want"
    h_ok "$what"
}
# check WHAT PYTHON-EXPRESSION: evaluated with T (AS A's transcript entries)
# and B (AS B's), each a list of dicts.
check()
{
    local what=$1 expr=$2
    if /usr/bin/python3 - "$W/a.jsonl" "$W/b.jsonl" "$expr" <<'PY'
import json, sys
def load(p):
    try:
        return [json.loads(l) for l in open(p)]
    except FileNotFoundError:
        return []
T, B = load(sys.argv[1]), load(sys.argv[2])
def conn(c, d=None, cmd=None, src=None):
    return [e for e in (src if src is not None else T) if e.get("conn") == c and
            (d is None or e.get("dir") == d) and (cmd is None or e.get("cmd") == cmd)]
*stmts, last = sys.argv[3].split(";")
ns = dict(globals())
exec(";".join(stmts), ns)
ok = eval(last, ns)
sys.exit(0 if ok else 1)
PY
    then h_ok "$what"; else h_fail "$what"; fi
}

# 0: a fresh account, the account name given in mixed case.
out=$(client 10.200.0.1 8100 Alice@Test "$PW" --i1 "$W/i1.bin")
expect "handshake and device log-on complete" $'connect OK\nstep1 0 0\nstep2 0\ndevice 0 0 devid=dev-1 gw_port=4500 nation=0 sgeo_update=0' "$out"
check "I1 plain, account lower-cased, hmac and signature verified" \
    'conn(0,"in",1)[0]["checks"]["account"] == "alice@test" and conn(0,"in",1)[0]["checks"]["hmac"] and conn(0,"in",1)[0]["checks"]["signature"] and not conn(0,"in",1)[0]["enciphered"] and conn(0,"in",1)[0]["crc_ok"]'
check "I1 fields in order (ACMessage 1,2; AuthMessage 1-6; account proof 1-3)" \
    'c=conn(0,"in",1)[0]["checks"]; c["ac_fields"]==[1,2] and c["auth_fields"]==[1,2,3,4,5,6] and c["acct_fields"]==[1,2,3] and c["authtype"]==1 and c["random_len"]==32'
check "I2 verified" 'c=conn(0,"in",2)[0]; c["checks"]["data"] and c["checks"]["hmac"] and c["crc_ok"]'
check "command 3 deciphered under the AS keys with a good CRC" \
    'c=conn(0,"in",3)[0]; c["enciphered"] and c["crc_ok"] and c["body"]["version"]=="3.0.0.1839" and c["body"]["deviceClass"]==196673 and c["body"]["devid"]==""'
check "command 3 keys in the fixed order" \
    'import re; k=re.findall(r"\"([A-Za-z0-9]+)\":", conn(0,"in",3)[0]["text"]); k==["machineId","osver","name","X64","sgeo","devid","deviceClass","auxAuthMode","lang","version"]'
if command -v protoc >/dev/null; then
    # Field numbers of the top level, of AuthMessage (field 2) and of its
    # account proof (field 6); bytes fields that happen to parse as messages
    # are not descended into.
    fields=$(protoc --decode_raw <"$W/i1.bin" 2>&1 | /usr/bin/python3 -c '
import sys
out, path = [], []
for line in sys.stdin:
    s = line.strip()
    depth = (len(line) - len(line.lstrip())) // 2
    if s == "}":
        path.pop(); continue
    num = s.split()[0].rstrip(":")
    if path in ([], ["2"], ["2", "6"]):
        out.append(".".join(path + [num]))
    if s.endswith("{"):
        path.append(num)
print(" ".join(out))')
    h_check "protoc --decode_raw of I1: 1, 2 {1-6, 6 {1-3}} ($fields)" \
        test "$fields" = "1 2 2.1 2.2 2.3 2.4 2.5 2.6 2.6.1 2.6.2 2.6.3"
fi

# 1: the stored MD5 hex of the password, upper case.
out=$(client 10.200.0.1 8100 alice@test "$PW_MD5" --hash)
expect "hash_pass: the upper-case MD5 hex passes" $'step1 0 0\nstep2 0\ndevice 0 0 devid=dev-1 .*' "$out"
check "hash_pass: hmac, signature and I2 verified" \
    'conn(1,"in",1)[0]["checks"]["hmac"] and conn(1,"in",1)[0]["checks"]["signature"] and conn(1,"in",2)[0]["checks"]["data"] and conn(1,"in",3)[0]["crc_ok"]'

# 2-7: refusals and broken replies.
expect "R1 201: 8, current account cleared" "step1 8 1" "$(client 10.200.0.1 8100 alice@test "$PW")"
expect "R1 wrong hmac: 8" "step1 8 0" "$(client 10.200.0.1 8100 alice@test "$PW")"
expect "R1 with a 31-byte nr: 8" "step1 8 0" "$(client 10.200.0.1 8100 alice@test "$PW")"
expect "R1 with a wrong CRC: the read's 5" "step1 5 0" "$(client 10.200.0.1 8100 alice@test "$PW")"
expect "R2 data not Nr: 5" $'step1 0 0\nstep2 5' "$(client 10.200.0.1 8100 alice@test "$PW")"
expect "R1 207: 13, record deleted" "step1 13 2" "$(client 10.200.0.1 8100 alice@test "$PW")"

# 8: redirect to B, port byte-reversed, no isipv4.
out=$(client 10.200.0.1 8100 alice@test "$PW")
expect "redirect followed to B" $'step1 19 0\nredirect 10.200.0.2 8200\nstep1 0 0\nstep2 0\ndevice 0 0 devid=dev-b .*' "$out"
check "B saw I1 within 2 s of the redirect" \
    '0 <= [e for e in B if e.get("dir")=="in" and e.get("cmd")==1][0]["t"] - conn(8,"out",1)[0]["t"] < 2'

# 9-12.
expect "R1 211 without a host: no redirect, 1" "step1 1 0" "$(client 10.200.0.1 8100 alice@test "$PW")"
expect "command 3 result 2: 20" "device 20 -1 .*" "$(client 10.200.0.1 8100 alice@test "$PW")"
expect "device reply \"nation\":\"x\": 5" "device 0 5 .*" "$(client 10.200.0.1 8100 alice@test "$PW")"
expect "command 12 list of two records" $'device 0 0 devid=dev-1 gw_port=0 nation=0 sgeo_update=1\nservers 2 7' \
    "$(client 10.200.0.1 8100 alice@test "$PW" --servers)"

# 13: a redirect to an IPv6 address (isipv4 false).
out=$(client 10.200.0.1 8100 alice@test "$PW")
expect "redirect to an IPv6 target" $'step1 19 0\nredirect fd00:200::1 8100' "$out"

# 14: slow replies are waited for; a silent AS ends the list read by time-out.
t0=$(date +%s%N)
out=$(client 10.200.0.1 8100 alice@test "$PW" --servers)
ms=$((($(date +%s%N) - t0) / 1000000))
expect "delayed R1 and R2 accepted, silent command 12 times out" $'step1 0 0\nstep2 0\nservers read 6' "$out"
h_check "the command-12 read waited about 3 s ($ms ms in all)" test "$ms" -ge 3900 -a "$ms" -lt 9000

check "the scripted push follows the command-12 reply, enciphered" \
    'o=conn(12,"out"); [e["cmd"] for e in o]==[1,2,3,12,6] and o[-1]["push"] and o[-1]["enciphered"]'
check "every packet the AS received had a good CRC" 'all(e["crc_ok"] for e in T + B if e.get("dir") == "in")'
[[ $H_FAILS -eq 0 ]] || { echo "== AS A stderr"; tail -20 "$W/a.err"; echo "== transcript"; tail -5 "$W/a.jsonl"; }
h_done
