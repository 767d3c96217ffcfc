# Sourced by scripts/test and scripts/run: the one rule for compiling in units.
# A new build folder compiles each library in units of eight files and each test executable as
# one: faster from an empty compiler cache (a fresh machine, CI). KELVO_UNITY_BUILD=OFF
# compiles file by file, cheaper after editing one file. A folder keeps the choice it was
# configured with until KELVO_UNITY_BUILD is given again.
unity_option() {
  unity=()
  if [ -n "${KELVO_UNITY_BUILD:-}" ]; then
    unity=("-DKELVO_UNITY_BUILD=$KELVO_UNITY_BUILD")
  elif [ ! -f "$1/CMakeCache.txt" ]; then
    unity=(-DKELVO_UNITY_BUILD=ON)
  fi
}
