#!/bin/sh
# The demo's scheduled command: the "nightly backup" of the workstation's
# documents. The agent runs it through COMSPEC (/bin/sh) with the
# workstation's environment, so the drive mapping tells where C: is.
echo "Nightly backup of ${KOVRA_DRIVE_C:?}/DOCS"
mkdir -p "$KOVRA_DRIVE_C/BACKUP" || exit 3
( cd "$KOVRA_DRIVE_C/DOCS" && find . -type f | sort ) > "$KOVRA_DRIVE_C/BACKUP/FILES.TXT" || exit 3
date '+Last backup %Y-%m-%d %H:%M:%S' > "$KOVRA_DRIVE_C/BACKUP/LASTRUN.TXT"
echo "Backup done: $(wc -l < "$KOVRA_DRIVE_C/BACKUP/FILES.TXT") files listed in C:\\BACKUP\\FILES.TXT"
