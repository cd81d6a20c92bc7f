#!/usr/bin/env bash
# The resource archive: the built ui.dat checks out with Info-ZIP's unzip and
# the password; the password is written in one source place only; the
# application's loader (through zipcat) returns every entry of archives made
# by two independent writers byte for byte, and on every failure returns no
# byte at all, logging the failure.
set -uo pipefail
: "${OSTREL_SOURCE_DIR:?}" "${OSTREL_UI_PASSWORD:?}" "${OSTREL_ZIPCAT:?}" "${OSTREL_APP_PREFIX:?}"
for t in zip unzip 7z python3 cmp; do
    command -v "$t" >/dev/null || { echo "SKIP: $t missing"; exit 77; }
done

PW=$OSTREL_UI_PASSWORD
UI=$OSTREL_APP_PREFIX/share/ostrel/ui.dat
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
pass() { echo "ok: $*"; }

# --- the built archive -------------------------------------------------------
if unzip -P "$PW" -t "$UI" >"$T/t.out" 2>&1 && grep -q 'pages/main.htm' "$T/t.out" &&
   grep -q 'No errors detected' "$T/t.out"; then
    pass "ui.dat tests clean with the password"
else
    fail "unzip -P -t ui.dat"; cat "$T/t.out"
fi
# With another password no entry reads. Most are skipped at once; the
# format checks a password against one byte, so about one entry in 256 gets
# past that check with a wrong one and then fails to inflate.
if unzip -P not_the_password -t "$UI" </dev/null >"$T/np.out" 2>&1; then np_ok=1; else np_ok=0; fi
if ((np_ok == 0)) && grep -q 'incorrect password' "$T/np.out" && ! grep -q 'OK$' "$T/np.out"; then
    pass "ui.dat entries need the password"
else
    fail "ui.dat readable without the password"; cat "$T/np.out"
fi
# The password lives in the one CMake variable.
hits=$(cd "$OSTREL_SOURCE_DIR" && grep -rlF --exclude-dir='build*' --exclude-dir=.git \
    --exclude-dir=.cache -- "$PW" . | sort)
if [[ $hits == "./linux/app/CMakeLists.txt" ]]; then
    pass "password written only in linux/app/CMakeLists.txt"
else
    fail "password found in: $hits"
fi

# --- entries equal their sources ------------------------------------------------
mkdir -p "$T/src/pages" "$T/src/data"
printf '<html><body>main</body></html>\n' >"$T/src/pages/main.htm"
python3 - "$T/src" <<'PY'
import os, random, sys
root = sys.argv[1]
rnd = random.Random(7)
open(os.path.join(root, "data/random.bin"), "wb").write(bytes(rnd.getrandbits(8) for _ in range(300000)))
open(os.path.join(root, "data/text.txt"), "w").write("line of text, repeated\n" * 20000)
open(os.path.join(root, "data/one"), "wb").write(b"x")
PY
entries=(pages/main.htm data/random.bin data/text.txt data/one)
(cd "$T/src" && zip -q -X -D -r -P "$PW" "$T/deflated.zip" . &&
    zip -q -X -D -r -0 -P "$PW" "$T/stored.zip" . &&
    7z a -tzip -mem=ZipCrypto -p"$PW" "$T/7z.zip" . >/dev/null &&
    7z a -tzip -mem=ZipCrypto -mx=0 -p"$PW" "$T/7zstored.zip" . >/dev/null &&
    zip -q -X -D -r "$T/plain.zip" .) || fail "making the archives"
for a in deflated stored 7z 7zstored plain; do
    for e in "${entries[@]}"; do
        if "$OSTREL_ZIPCAT" "$T/$a.zip" "$e" >"$T/out" 2>"$T/err" && cmp -s "$T/out" "$T/src/$e"; then
            :
        else
            fail "$a.zip $e differs from its source"; cat "$T/err"
        fi
    done
done
((fails == 0)) && pass "zip -P (stored, deflated), 7z ZipCrypto (stored, deflated), plain: every entry equal"
if "$OSTREL_ZIPCAT" "$UI" pages/main.htm | cmp -s - "$OSTREL_SOURCE_DIR/ui/pages/main.htm"; then
    pass "ui.dat pages/main.htm equals ui/pages/main.htm"
else
    fail "ui.dat pages/main.htm"
fi

# --- failures: nothing on stdout, the loader's log lines -------------------------
# An empty entry, an entry whose directory declares 3 GiB, one flipped byte.
(cd "$T/src" && : >empty && zip -q -X -0 -P "$PW" "$T/empty.zip" empty)
cp "$T/stored.zip" "$T/flip.zip"
python3 - "$T/flip.zip" "$T/stored.zip" "$T/big.zip" <<'PY'
import struct, sys
flip, stored, big = sys.argv[1:]
data = bytearray(open(stored, "rb").read())
# Flip one byte in the middle of data/text.txt's stored (encrypted) bytes.
name = b"data/text.txt"
off = 0  # the first local header
while True:
    n, x = struct.unpack_from("<HH", data, off + 26)
    if bytes(data[off + 30:off + 30 + n]) == name:
        size = struct.unpack_from("<I", data, off + 18)[0]
        data[off + 30 + n + x + size // 2] ^= 0x01
        break
    csize = struct.unpack_from("<I", data, off + 18)[0]
    off = data.index(b"PK\x03\x04", off + 30 + n + x + csize)
open(flip, "wb").write(data)
# Declare 3 GiB as data/one's uncompressed size in the central directory.
data = bytearray(open(stored, "rb").read())
cd = data.index(b"PK\x01\x02")
while True:
    n = struct.unpack_from("<H", data, cd + 28)[0]
    if bytes(data[cd + 46:cd + 46 + n]) == b"data/one":
        struct.pack_into("<I", data, cd + 24, 3 << 30)
        break
    m, k = struct.unpack_from("<HH", data, cd + 30)
    cd += 46 + n + m + k
open(big, "wb").write(data)
PY
# archive|entry|password|log line expected (alternatives split by '^'). A wrong
# password passes the one check byte of the traditional encryption once in 256
# archives; the entry then fails at its read (inflate or CRC) and still serves
# nothing.
wrong_read="Error : -3 - Error reading 'data/text.txt' in the zipfile^Error : -105 - Error closing 'data/text.txt' in the zipfile"
cases=(
    "$UI|Pages/Main.htm|$PW|load error: Pages/Main.htm"
    "$T/deflated.zip|data/text.txt|wrong_password|Error opening current file of '$T/deflated.zip'^$wrong_read"
    "$T/7z.zip|data/text.txt|wrong_password|Error opening current file of '$T/7z.zip'^$wrong_read"
    "$T/flip.zip|data/text.txt|$PW|Error : -105 - Error closing 'data/text.txt' in the zipfile"
    "$T/empty.zip|empty|$PW|load error: empty"
    "$T/big.zip|data/one|$PW|load error: data/one"
    "$T/missing/ui.dat|pages/main.htm|$PW|Error : -9001 - Can't open '$T/missing/ui.dat'"
    "$UI||$PW|load error: "
)
for c in "${cases[@]}"; do
    IFS='|' read -r a e p want <<<"$c"
    "$OSTREL_ZIPCAT" "$a" "$e" "$p" >"$T/out" 2>"$T/err"
    rc=$?
    logged=0
    IFS='^' read -r -a alternatives <<<"$want"
    for w in "${alternatives[@]}"; do
        grep -qF -- "$w" "$T/err" && logged=1
    done
    if ((rc == 1 && logged)) && [[ ! -s $T/out ]] && grep -qxF -- "load error: $e" "$T/err"; then
        pass "refused: ${a##*/} '$e' -> $want"
    else
        fail "${a##*/} '$e': rc $rc, $(wc -c <"$T/out") bytes out, log: $(tr '\n' '|' <"$T/err")"
    fi
done

((fails == 0)) || { echo "$fails failure(s)"; exit 1; }
echo "all archive checks passed"
