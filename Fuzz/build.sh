#!/usr/bin/env bash
# The fuzz targets as a fuzzing cluster builds them: compilers and flags from $CC, $CXX,
# $CFLAGS and $CXXFLAGS (the sanitizer and the engine's instrumentation, e.g.
# -fsanitize=address,fuzzer-no-link), the engine from $LIB_FUZZING_ENGINE (link options,
# e.g. -fsanitize=fuzzer), and everything installed into $OUT: each target's binary,
# <target>_seed_corpus.zip and <target>.options. The list of targets is Fuzz/CMakeLists.txt's.
#
#   CC=clang CXX=clang++ CFLAGS="-O1 -fsanitize=address,fuzzer-no-link -g" CXXFLAGS="$CFLAGS" \
#     LIB_FUZZING_ENGINE=-fsanitize=fuzzer OUT=/tmp/out Fuzz/build.sh
# $WORK (default $OUT/build) is the CMake build tree; $JOBS the parallel jobs.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
: "${CC:?}" "${CXX:?}" "${LIB_FUZZING_ENGINE:?}" "${OUT:?}"
CFLAGS=${CFLAGS:-}
CXXFLAGS=${CXXFLAGS:-}
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
work=${WORK:-$OUT/build}
jobs=${JOBS:-$(nproc)}

generator=()
if command -v ninja >/dev/null; then generator=(-G Ninja); fi
cmake -S "$root" -B "$work" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" \
  -DCMAKE_C_FLAGS="$CFLAGS" -DCMAKE_CXX_FLAGS="$CXXFLAGS" \
  -DVANTREL_FUZZ=ON -DVANTREL_FUZZ_ENGINE="$LIB_FUZZING_ENGINE" -DVANTREL_SANITIZE=OFF \
  -DVANTREL_TESTS=OFF -DVANTREL_BENCHMARKS=OFF -DVANTREL_FIRMWARE_IMAGE=OFF
cmake --build "$work" -j "$jobs"

# Each target with its seeds zipped (python's zipfile: zip may be missing) and its options:
# inputs up to the largest seed (at least 4096 bytes), 25 s per input.
python3 - "$work/fuzz-targets.txt" "$OUT" <<'PY'
import os, shutil, sys, zipfile
manifest, out = sys.argv[1], sys.argv[2]
for line in open(manifest):
    if not line.strip():
        continue
    name, binary, corpus = line.rstrip("\n").split("\t")
    shutil.copy2(binary, os.path.join(out, name))
    seeds = sorted(os.listdir(corpus)) if os.path.isdir(corpus) else []
    largest = 0
    with zipfile.ZipFile(os.path.join(out, name + "_seed_corpus.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        for seed in seeds:
            path = os.path.join(corpus, seed)
            z.write(path, seed)
            largest = max(largest, os.path.getsize(path))
    with open(os.path.join(out, name + ".options"), "w") as f:
        f.write("[libfuzzer]\nmax_len = %d\ntimeout = 25\n" % max(4096, largest))
    print("%-24s %3d seeds  max_len %d" % (name, len(seeds), max(4096, largest)))
PY
