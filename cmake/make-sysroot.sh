#!/usr/bin/env bash
# Makes the target root of a cross build: Debian's development packages of another architecture,
# unpacked (never installed: nothing of that architecture runs here) with mmdebstrap.
#
#   cmake/make-sysroot.sh ARCH DIR
#
# ARCH is a Debian architecture (arm64). The packages come from the same archives and release as
# the build machine's own (its apt sources), so that the target's libprotobuf is the version that
# the build machine's protoc generates code for. Nothing is done when DIR already holds a root of
# the same package list, sources and code generators; otherwise DIR is made anew.
set -euo pipefail

arch=$1
dir=$(realpath -m "$2")

# What the static build links, and what its configuration looks for: libcurl's headers and CMake
# files (the library linked is the lean one built from source), GoogleTest's CMake targets, and
# gRPC's plugins, which its CMake files require to exist (the build runs the build machine's).
packages=(
  libc6-dev libgrpc++-dev libprotobuf-dev protobuf-compiler-grpc libssl-dev libfyaml-dev
  libc-ares-dev zlib1g-dev nlohmann-json3-dev libcurl4-openssl-dev libgtest-dev libgmock-dev
)

release=$(. /etc/os-release && echo "$VERSION_CODENAME")
sources=$(apt-get indextargets --format '$(TARGET_OF) $(REPO_URI) $(RELEASE) $(COMPONENT)' |
          grep '^deb ' | sort -u)
[ -n "$sources" ] || { echo "make-sysroot: no apt sources (run apt-get update)" >&2; exit 1; }
generators=$(dpkg-query -W -f='${Package} ${Version}\n' protobuf-compiler protobuf-compiler-grpc)
stamp=$(printf '%s\n' "$arch" "$release" "${packages[@]}" "$sources" "$generators" |
        sha256sum | cut -d' ' -f1)
if [ "$(cat "$dir/.tavrin-sysroot" 2>/dev/null)" = "$stamp" ]; then
  exit 0
fi

echo "make-sysroot: $arch root of $release in $dir"
rm -rf "$dir" "$dir.new"
mkdir -p "$(dirname "$dir")"
include=$(IFS=,; echo "${packages[*]}")
if ! mmdebstrap --quiet --variant=extract --architectures="$arch" --include="$include" \
       --skip=cleanup/apt/cache "$release" "$dir.new" - <<<"$sources" >"$dir.log" 2>&1; then
  cat "$dir.log" >&2
  exit 1
fi

# Links that the packages make absolute point into the build machine's own tree; inside the root
# they must stay inside it.
find "$dir.new" -type l -lname '/*' -print0 |
  while IFS= read -r -d '' link; do
    target=$(readlink "$link")
    ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$dir.new$target")" "$link"
  done

# The build machine's protoc and grpc_cpp_plugin generate the code that links against the target's
# libprotobuf and gRPC: the versions must be the same.
debs="$dir.new/var/cache/apt/archives"
for pair in "protobuf-compiler libprotobuf-dev" "protobuf-compiler-grpc libgrpc++-dev"; do
  read -r generator library <<<"$pair"
  host=$(dpkg-query -W -f='${Version}' "$generator")
  target=$(dpkg-deb -f "$(ls "$debs/${library}"_*.deb)" Version)
  if [ "$host" != "$target" ]; then
    echo "make-sysroot: $generator $host here, $library $target in the $arch root;" \
         "upgrade the build machine" >&2
    exit 1
  fi
done
rm -rf "$debs"/*.deb

echo "$stamp" >"$dir.new/.tavrin-sysroot"
mv "$dir.new" "$dir"
