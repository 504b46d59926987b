# Sourced by the scripts (not run): sets `jobs`, how many compile or test jobs
# run at once, from VELTRANA_JOBS (a whole number from 1; default: the number
# of processors, nproc).
jobs=${VELTRANA_JOBS:-$(nproc)}
if ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
  echo "VELTRANA_JOBS must be a whole number of jobs from 1, not \"$jobs\"" >&2
  exit 1
fi
