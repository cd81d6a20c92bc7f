#!/usr/bin/env bash
# The domain-pattern list through pactool, against pattern files written by
# the independent python3 encoder (tests/e2e/pacEncode.py) and against
# python3's fnmatch.fnmatchcase for patterns without '['.
set -u
source "$OSTREL_SOURCE_DIR/tests/harness/netns.sh"
TOOL=$OSTREL_BINARY_DIR/tests/e2e_pactool
ENC=$OSTREL_SOURCE_DIR/tests/e2e/pacEncode.py
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

/usr/bin/python3 "$ENC" "$WORK/three.dat" '*.svc.test' NAS 'ab?d'
"$TOOL" "$WORK/three.dat" db.svc.test nas >"$WORK/out" 2>"$WORK/err"
h_check "the encoder's file configures (result 1, 3 patterns)" \
    grep -qzP 'configure = 1\npatterns = 3\ndb.svc.test = 1\nnas = 1\n' "$WORK/out"
h_check "the load is logged" grep -q "pac size 3, negation is 'false'" "$WORK/err"

# Cases: patterns (comma-separated) | options | name | answer
cases=(
    "*.svc.test||db.svc.test|1"
    "*.svc.test||a.b.svc.test|1"
    "*.svc.test||svc.test|0"
    "DB.Svc.TEST||db.svc.test|1"
    "ab?d||abcd|1"
    "ab?d||abd|0"
    "nas||nas|1"
    "*||anything.example|1"
    "x.lan,*||y.other|1"
    "*.svc.test|-d|any.test|1"
    "*.svc.test|-d -n|any.test|0"
    "*.svc.test|-n|db.svc.test|0"
    "*.svc.test|-n|other.test|1"
)
n=0
for c in "${cases[@]}"; do
    IFS='|' read -r pats opts name want <<<"$c"
    IFS=',' read -r -a plist <<<"$pats"
    /usr/bin/python3 "$ENC" "$WORK/c$n.dat" "${plist[@]}"
    # shellcheck disable=SC2086
    got=$("$TOOL" $opts "$WORK/c$n.dat" "$name" 2>/dev/null | sed -n "s/^$name = //p")
    h_check "[$pats] ${opts:-enabled} $name -> $want" test "$got" = "$want"
    n=$((n + 1))
done

/usr/bin/python3 - "$WORK" <<'PY'
import sys
import os
sys.path.insert(0, os.environ["OSTREL_SOURCE_DIR"] + "/tests/e2e")
from pacEncode import rc4, record
w = sys.argv[1]
open(w + "/zero.dat", "wb").write(rc4(bytes([0])) + record("after.test"))
open(w + "/cut.dat", "wb").write(record("a.test") + record("b.test") + rc4(bytes([20])) + b"short")
PY
"$TOOL" "$WORK/zero.dat" after.test >"$WORK/out" 2>/dev/null
h_check "a first length byte of 0: result 1, no patterns" grep -qzP 'configure = 1\npatterns = 0\n' "$WORK/out"
"$TOOL" "$WORK/cut.dat" a.test b.test >"$WORK/out" 2>/dev/null
h_check "a cut last record keeps the earlier ones" \
    grep -qzP 'configure = 1\npatterns = 2\na.test = 1\nb.test = 1\n' "$WORK/out"
"$TOOL" "$WORK/missing.dat" x.test >"$WORK/out" 2>/dev/null
h_check "a missing file gives 0" grep -qzP 'configure = 0\npatterns = 0\n' "$WORK/out"

# 10 000 random pattern/name pairs against fnmatch.fnmatchcase.
/usr/bin/python3 - "$WORK/pairs" "$WORK/want" <<'PY'
import fnmatch, random, sys
rng = random.Random(5112)
alpha_p, alpha_n = "ab.-*?", "ab.-"
with open(sys.argv[1], "w") as p, open(sys.argv[2], "w") as w:
    for _ in range(10000):
        pat = "".join(rng.choice(alpha_p) for _ in range(rng.randint(0, 9)))
        name = "".join(rng.choice(alpha_n) for _ in range(rng.randint(0, 12)))
        p.write(f"{pat}\t{name}\n")
        w.write(f"{int(fnmatch.fnmatchcase(name, pat))}\n")
PY
"$TOOL" --pairs <"$WORK/pairs" >"$WORK/got" 2>/dev/null
h_check "10 000 random pairs agree with fnmatch.fnmatchcase ($(paste "$WORK/pairs" "$WORK/want" "$WORK/got" \
    | awk -F'\t' '$3 != $4' | head -3 | tr '\t\n' '  ')" cmp -s "$WORK/want" "$WORK/got"

h_done
