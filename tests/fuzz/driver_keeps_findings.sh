#!/bin/sh
# The driver keeps the input that stops a run: for each way a target can fail, a seed folder
# holding one passing input and the failing one, run once; the run must fail and leave exactly
# one file of the failing input's bytes, named crash-… (timeout-… for the one that spins).
#   driver_keeps_findings.sh PROBE FOLDER
probe=$1
folder=$2
rm -rf "$folder"
for kind in segv throw abort spin; do
  mkdir -p "$folder/$kind/seeds"
  printf 'fine' > "$folder/$kind/seeds/a"
  printf '%s and more' "$kind" > "$folder/$kind/seeds/b"
  if "$probe" --runs=0 --timeout=2 --artifact-prefix="$folder/$kind/found/" "$folder/$kind/seeds" \
      > "$folder/$kind/log" 2>&1; then
    echo "$kind: the run did not fail"; exit 1
  fi
  want=crash; [ "$kind" = spin ] && want=timeout
  set -- "$folder/$kind/found/$want"-*
  if [ "$#" -ne 1 ] || [ ! -f "$1" ]; then
    echo "$kind: no $want file kept"; ls -la "$folder/$kind/found" 2>&1; cat "$folder/$kind/log"; exit 1
  fi
  if ! cmp -s "$1" "$folder/$kind/seeds/b"; then echo "$kind: the kept file is not the input"; exit 1; fi
  echo "$kind: kept in $1"
done
