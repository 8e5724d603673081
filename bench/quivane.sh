# Sourced by the benchmark scripts once their options are read: makes $qv
# (a path, or a command looked up on PATH) the absolute path of the quivane
# executable, or ends the script with status 2 when there is none there.
case $qv in
  /*) ;;
  */*) qv=$(pwd)/$qv ;;
  *) qv=$(command -v "$qv" || echo "$qv") ;;
esac
if [ ! -x "$qv" ]; then
  echo "no quivane executable at $qv (build it: make build, or give -q PATH)" >&2
  exit 2
fi
