# SPDX-License-Identifier: Apache-2.0
# Bash completion of raxas-host and bootrom-classify. The options are read
# from the program's own --help, so that they are never out of date; the
# values that have a fixed set are completed from it.
#
# Installed as share/bash-completion/completions/raxas-host (and as
# bootrom-classify, the same file), where bash-completion loads it on the
# first completion of either command.

# _raxas_options PROGRAM [serve]: the long and short options of --help.
_raxas_options() {
  "$@" --help 2>/dev/null |
    sed -n 's/^  \(-[A-Za-z],\)\{0,1\}\(--[A-Za-z0-9-]*\).*/\2/p; s/^  \(-[A-Za-z]\),--.*/\1/p'
}

# _raxas_files PATTERN: files matching PATTERN, and folders to go into.
_raxas_files() {
  compopt -o filenames 2>/dev/null
  COMPREPLY+=($(compgen -d -- "$cur"))
  COMPREPLY+=($(compgen -f -X "!$1" -- "$cur"))
  return 0  # no match is no failure
}

_raxas_host() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  local program=${COMP_WORDS[0]}
  local -a mode=("$program")
  COMPREPLY=()
  if [[ $COMP_CWORD -gt 1 && ${COMP_WORDS[1]} == serve ]]; then
    mode=("$program" serve)
  fi
  case $prev in
    --scanner | --adf) COMPREPLY=($(compgen -W 'yes no' -- "$cur")); return ;;
    --module) _raxas_files '*.so'; return ;;
    --token-file) _raxas_files '*'; return ;;
    --sane-config) compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -d -- "$cur")); return ;;
    --listen) COMPREPLY=($(compgen -W '127.0.0.1:8080 127.0.0.1:0 [::1]:8080' -- "$cur")); return ;;
    --name | --trace-level | --timeout-ms | --pages | --job-expiry-ms | --max-connections | \
      --max-streams | --max-clients | --allow-host | --idle-timeout-ms | --request-timeout-ms | \
      --keep-alive-ms | --threads)
      return ;;  # a value of the user's own
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$(_raxas_options "${mode[@]}")" -- "$cur"))
    return
  fi
  if [[ $COMP_CWORD -eq 1 ]]; then
    COMPREPLY=($(compgen -W 'serve' -- "$cur"))
  fi
  _raxas_files '*.scenario'
}

_bootrom_classify() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  COMPREPLY=()
  case $prev in
    --format) COMPREPLY=($(compgen -W 'jsonl text' -- "$cur")); return ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$(_raxas_options "${COMP_WORDS[0]}")" -- "$cur"))
    return
  fi
  _raxas_files '*'
}

complete -F _raxas_host raxas-host
complete -F _bootrom_classify bootrom-classify
