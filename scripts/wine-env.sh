# Sourced by the scripts that run Wine: the project's Wine environment and the loader to use.
# Once 32-bit Wine is installed, Debian's plain `wine` starts every program through the 32-bit
# loader, which runs under an emulator here and costs about a minute per process, also for 64-bit
# programs. 64-bit programs therefore go straight to /usr/lib/wine/wine64 ($QMX_WINE64).
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree=;mshtml=}"
export WINEARCH=win64
if [ -x /usr/lib/wine/wine64 ]; then
  QMX_WINE64=/usr/lib/wine/wine64
  export WINELOADER=$QMX_WINE64
else
  QMX_WINE64=wine
fi
# The 32-bit loader, for i686 programs; empty where 32-bit Wine is not installed.
if [ -x /usr/lib/wine/wine ]; then QMX_WINE32=/usr/lib/wine/wine; else QMX_WINE32=; fi
# 1 where 32-bit programs run under qemu's user-mode emulator (registered by scripts/setup.sh).
if [ -n "$QMX_WINE32" ] && grep -qs '^enabled' /proc/sys/fs/binfmt_misc/qemu-i386; then
  QMX_WINE32_EMULATED=1
else
  QMX_WINE32_EMULATED=
fi
