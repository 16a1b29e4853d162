# Sourced by the fixture scripts below this folder (journal/make.sh,
# orphans/make.sh).
#
# manifest DIR: what a mounted tree holds, one line per entry below it:
# "d - /path", "f <sha256> /path", "l <target> /path"; lost+found left out.
manifest() {
  (cd "$1" && find . -mindepth 1 -path ./lost+found -prune -o -print | LC_ALL=C sort | while read -r p; do
    if [ -L "$p" ]; then echo "l $(readlink "$p") ${p#.}"
    elif [ -d "$p" ]; then echo "d - ${p#.}"
    else echo "f $(sha256sum <"$p" | cut -c1-64) ${p#.}"; fi
  done)
}
