# File systems made in image files and loop-mounted, for the suites and
# benchmarks that need one with shared extents (XFS, btrfs). Sourced, not run:
#
#   . scripts/lib/fs-image.sh
#   trap fs_image_unmount_all EXIT
#   if fs_image_mount xfs 2G; then dir=$fs_image_dir; ...; fi
#
# Mounting needs root and loop devices; where either is missing,
# fs_image_mount prints one line to stderr and returns 1, so the caller skips
# that file system. The images are sparse files under ${TMPDIR:-/tmp}.

fs_image_dirs=()

# fs_image_mount TYPE SIZE: makes a TYPE file system of SIZE (as truncate
# reads it) and mounts it; sets fs_image_dir to the mount point.
fs_image_mount() {
  local type=$1 size=$2 work
  fs_image_dir=
  if ! command -v "mkfs.$type" >/dev/null; then
    echo "$type: mkfs.$type is missing (scripts/setup installs it); skipped" >&2
    return 1
  fi
  work=$(mktemp -d "${TMPDIR:-/tmp}/orlenta-$type.XXXXXX")
  fs_image_dirs+=("$work")
  truncate -s "$size" "$work/image"
  if ! "mkfs.$type" -q "$work/image" >"$work/mkfs.log" 2>&1; then
    echo "$type: mkfs.$type failed ($(tail -n1 "$work/mkfs.log")); skipped" >&2
    return 1
  fi
  mkdir "$work/mnt"
  if ! mount -o loop "$work/image" "$work/mnt" 2>"$work/mount.log"; then
    echo "$type: mounting an image is not allowed here ($(tail -n1 "$work/mount.log")); skipped" >&2
    return 1
  fi
  chmod 1777 "$work/mnt"
  fs_image_dir=$work/mnt
}

# Unmounts and removes every image made so far; for the caller's EXIT trap.
fs_image_unmount_all() {
  local work
  for work in "${fs_image_dirs[@]}"; do
    if mountpoint -q "$work/mnt" 2>/dev/null && ! umount "$work/mnt" && ! umount -l "$work/mnt"; then
      echo "could not unmount $work/mnt; left in place" >&2
      continue
    fi
    rm -rf "$work"
  done
  fs_image_dirs=()
}
