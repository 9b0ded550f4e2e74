#!/bin/sh
# count-ops.sh <relay log>: the file-system calls the program itself made
# (return address inside the image, 0x004xxxxx) between its first two timed
# marks (QueryPerformanceCounter from the image), by function.
awk '
  /Call KERNEL32\.QueryPerformanceCounter/ && / ret=004/ { marks++; next }
  marks == 1 && /:Call (KERNEL32|kernelbase|KERNELBASE)\./ && / ret=004/ {
    name = $0; sub(/.*:Call [A-Za-z0-9]*\./, "", name); sub(/\(.*/, "", name)
    if (name ~ /^(CreateFile|GetFileAttributes|CreateDirectory|MoveFile|CopyFile|DeleteFile|FindFirstFile|FindNextFile|GetFileInformationByHandle|SetFileAttributes|RemoveDirectory|ReadFile|WriteFile|CloseHandle|GetFileSize|SetFileTime|GetFileTime)/)
      count[name]++
  }
  END { for (n in count) print count[n], n }' "$1" | sort -rn
