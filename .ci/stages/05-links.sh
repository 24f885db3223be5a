#!/usr/bin/env bash
# Every relative link and #anchor of README.md and doc/ names a file or a
# heading, and the README's two commands are the ones the demo and test stages
# run. First the checker is shown to fail on a page with broken links.
set -euo pipefail
command -v python3 >/dev/null || { apt-get update -q && apt-get install -y -q python3; }

sample=$(mktemp -d)
trap 'rm -rf "$sample"' EXIT
printf '# Page\n\n## A heading\n\n[ok](#a-heading) [ok](page.md#page)\n' >"$sample/page.md"
printf '[gone](missing.md) [gone](page.md#no-such-heading) [gone](#nor-here)\n' >"$sample/broken.md"
python3 .ci/check_links.py "$sample/page.md" >/dev/null
found=$(python3 .ci/check_links.py "$sample/broken.md" || true)
if [ "$(tail -n 1 <<<"$found")" != "links: 3 checked, 3 broken" ]; then
  printf 'the link checker missed broken links of its sample:\n%s\n' "$found"
  exit 1
fi

python3 .ci/check_links.py README.md doc

for stage in .ci/stages/10-tests.sh .ci/stages/40-demo.sh; do
  command=$(tail -n 1 "$stage")
  grep -qxF -- "$command" README.md || { echo "README.md does not give the command of $stage: $command"; exit 1; }
done
