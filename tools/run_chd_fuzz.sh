#!/usr/bin/env bash
# Seeds the CHD fuzzer with small CHDs that chdman makes from a generated image, then runs it
# for FUZZ_SECONDS. usage: run_chd_fuzz.sh FUZZER CORPUS_DIR
set -euo pipefail
fuzzer=$1 corpus=$2
mkdir -p "$corpus"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$work" <<'PY'
import sys, os
d = sys.argv[1]
sync = b"\x00" + b"\xff" * 10 + b"\x00"
with open(os.path.join(d, "d.bin"), "wb") as f:
    for lba in range(24):
        f.write(sync + bytes([0, 2, lba % 75, 2]) + bytes((lba * 7 + i) & 0xFF for i in range(2336)))
with open(os.path.join(d, "a.bin"), "wb") as f:
    f.write(bytes((i * 13) & 0xFF for i in range(12 * 2352)))
with open(os.path.join(d, "d.cue"), "w") as f:
    f.write('FILE "d.bin" BINARY\n TRACK 01 MODE2/2352\n  INDEX 01 00:00:00\n'
            'FILE "a.bin" BINARY\n TRACK 02 AUDIO\n  INDEX 00 00:00:00\n  INDEX 01 00:00:04\n')
PY
for c in cdzl cdlz cdfl; do
  chdman createcd -f -i "$work/d.cue" -o "$corpus/seed_$c.chd" -c "$c" -hs 4896 >/dev/null 2>&1 || true
done
exec "$fuzzer" -max_total_time="${FUZZ_SECONDS:-20}" -rss_limit_mb=2048 -max_len=65536 "$corpus"
