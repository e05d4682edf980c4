#!/bin/sh
# CUPS backend for the end-to-end tests: stores each job's bytes unchanged as
# <folder>/job-<id>.prn, where the device URI is capture:<folder>, and what CUPS told the
# backend about the job (title, copies, options) as job-<id>.meta. The .prn file is
# renamed into place last, so a reader never sees half a job.
if [ $# -eq 0 ]; then
    echo 'direct capture "Unknown" "Spoolgate test capture"'
    exit 0
fi
dir="${DEVICE_URI#capture:}"
out="$dir/job-$1"
if [ $# -ge 6 ]; then
    cat -- "$6" >"$out.part" || exit 1
else
    cat >"$out.part" || exit 1
fi
printf 'title=%s\ncopies=%s\noptions=%s\ncontent_type=%s\n' "$3" "$4" "$5" "$CONTENT_TYPE" >"$out.meta" || exit 1
mv -- "$out.part" "$out.prn" || exit 1
exit 0
