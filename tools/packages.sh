# Sourced by the project's commands: installs the Debian packages they need when missing. What
# apt says is shown only when it fails.
need_packages() {
  local missing=()
  local installed
  # One question for all of them; a package dpkg has never heard of is simply not listed.
  installed=" $(dpkg-query -W -f='${Package}=${db:Status-Status} ' "$@" 2>/dev/null) "
  local package
  for package in "$@"; do
    [[ $installed == *" $package=installed "* ]] || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}" >&2
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  local log
  log=$(mktemp) || return 1
  # Another program may hold dpkg's lock for a while (an upgrade, an unattended one): the
  # install waits up to two minutes for it. The update does not wait for the lock of apt's
  # lists, which apt's option does not cover; apt then names the program that holds it.
  local wait=(-o DPkg::Lock::Timeout=120)
  if ! { $sudo apt-get "${wait[@]}" update -qq &&
    DEBIAN_FRONTEND=noninteractive $sudo apt-get "${wait[@]}" install -y -qq "${missing[@]}"
  } >"$log" 2>&1
  then
    cat "$log" >&2
    rm -f "$log"
    echo "could not install: ${missing[*]}" >&2
    return 1
  fi
  rm -f "$log"
}
