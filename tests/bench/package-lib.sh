# Sourced by the benchmarks that install a generated package (tests/bench/
# install, tests/bench/link); needs $publish (zir-publish) and install-lib.sh.
kBenchVolumeSize=64m

# make_package <source> <www> <MiB> <files>: the generated tree and its
# published package.
make_package() {
  python3 - "$1" "$3" "$4" <<'PY'
import os, random, sys
root, mb, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
size = mb * 1024 * 1024 // n
rng = random.Random(20261221)
# Half random, half repeated text: compresses like a mix of programs and data.
text = (b"Velmora platform data line %d\r\n" * 64)
for i in range(n):
    folder = os.path.join(root, "module%02d" % (i % 40), "part%03d" % (i // 40 % 250))
    os.makedirs(folder, exist_ok=True)
    body = rng.randbytes(size // 2) + (text * (size // len(text) + 1))[: size - size // 2]
    with open(os.path.join(folder, "file%05d.dat" % i), "wb") as f:
        f.write(body)
PY
  "$publish" build $(zir_sign_option) --source "$1" --out "$2" --time 1766000000001 --volume-size "$kBenchVolumeSize" --level 1 >/dev/null
}

# write_floor_plan <www> <source> <plan>: the floor's plan of that package,
# every volume and every installed file with its size.
write_floor_plan() {
  {
    for v in "$1/r/"1766000000001_setup.7z.*; do echo "V $(stat -c %s "$v") $(basename "$v")"; done
    (cd "$2" && find . -type f -printf 'F %s %P\n')
  } >"$3"
}
