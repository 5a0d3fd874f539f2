#!/bin/sh
# Seeds for the MFT fuzz target, made from fresh mkntfs volumes (ntfs-3g): each seed is the
# volume's boot sector followed by the first 64 KiB of its master file table, the layout the
# target expects. Usage: make_ntfs_seeds.sh FOLDER
set -eu
out=$1
PATH=$PATH:/usr/sbin:/sbin
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'hello' > "$work/small.txt"
head -c 100000 /dev/zero | tr '\0' 'b' > "$work/big.bin"
n=0
for cluster in 512 4096 65536; do
  for size in 8M 32M; do
    img="$work/v.img"
    rm -f "$img"
    truncate -s "$size" "$img"
    mkntfs -F -Q -q -c "$cluster" "$img" >/dev/null 2>&1 || continue
    ntfscp -f "$img" "$work/small.txt" small.txt >/dev/null 2>&1 || true
    ntfscp -f "$img" "$work/big.bin" big.bin >/dev/null 2>&1 || true
    ntfscp -f "$img" "$work/small.txt" .hidden >/dev/null 2>&1 || true
    sector=$(od -An -tu2 -j11 -N2 "$img" | tr -d ' ')
    per_cluster=$(od -An -tu1 -j13 -N1 "$img" | tr -d ' ')
    mft_cluster=$(od -An -tu8 -j48 -N8 "$img" | tr -d ' ')
    offset=$((mft_cluster * sector * per_cluster))
    n=$((n + 1))
    {
      dd if="$img" bs=512 count=1 status=none
      dd if="$img" bs=512 skip=$((offset / 512)) count=128 status=none
    } > "$out/volume-$n"
  done
done
[ "$n" -gt 0 ]
