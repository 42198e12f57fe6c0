# Sourced by the hostile programs' scripts: hostileImage STC KERNEL WORK
# CLASSPATH IMAGE compiles the programs of CLASSPATH into IMAGE on a copy
# of the kernel, in WORK/kernel, whose Object answers the primitives a
# hostile program calls directly (objectPrimitives.txt).
hostileImage() {
  local stc=$1 kernel=$2 work=$3 classPath=$4 image=$5
  local here
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  rm -rf "$work"
  mkdir -p "$work"
  cp -r "$kernel" "$work/kernel"
  { sed '$d' "$kernel/Object.som"; cat "$here/objectPrimitives.txt"; echo ")"; } >"$work/kernel/Object.som"
  "$stc" -kernel "$work/kernel" -cp "$classPath" -o "$image"
}
