# bash completion for zra. Installed as share/bash-completion/completions/zra, where
# bash-completion loads it the first time zra is completed.
# shellcheck disable=SC2207 # completion words are split on purpose

# The entries' names of the archive among the words typed so far, for cat and the
# patterns of extract and remove.
_zra_entries() {
  local archive=$1
  [[ -f $archive ]] || return
  local IFS=$'\n'
  COMPREPLY+=($(compgen -W "$(zra list "$archive" 2>/dev/null)" -- "$cur"))
}

_zra() {
  local cur prev words cword
  if declare -F _init_completion >/dev/null; then
    _init_completion || return
  else
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD - 1]}
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
  fi

  # The command: the first word that is not an option.
  local i command="" at=0
  for ((i = 1; i < cword; i++)); do
    if [[ ${words[i]} != -* ]]; then
      command=${words[i]}
      at=$i
      break
    fi
  done

  if [[ -z $command ]]; then
    if [[ $cur == -* ]]; then
      COMPREPLY=($(compgen -W "--help --version -q --quiet" -- "$cur"))
    else
      local commands="list info extract cat test diff pack add remove update merge"
      # Commands of this build beyond those, as its help lists them; asked only here,
      # where a command is being completed.
      local more
      more=$(zra --help 2>/dev/null | awk '/^Subcommands:/ { on = 1; next } on && !NF { exit } on { print $1 }')
      [[ -n $more ]] && commands=$more
      COMPREPLY=($(compgen -W "$commands" -- "$cur"))
    fi
    return
  fi

  # The arguments of the command so far, options and their values left out.
  local args=() skip=0
  for ((i = at + 1; i < cword; i++)); do
    if ((skip)); then
      skip=0
      continue
    fi
    case ${words[i]} in
      -x | --exclude | -C | --directory | -o | --output | --size | --columns | --port) skip=1 ;;
      -*) ;;
      *) args+=("${words[i]}") ;;
    esac
  done

  case $prev in
    -C | --directory)
      COMPREPLY=($(compgen -d -- "$cur"))
      return
      ;;
    -x | --exclude)
      _zra_entries "${args[0]}"
      return
      ;;
    -o | --output)
      COMPREPLY=($(compgen -f -- "$cur"))
      return
      ;;
    --size | --columns | --port)
      return
      ;;
  esac

  local options=""
  case $command in
    list) options="-l --long --json -0 --null" ;;
    info | diff) options="--json" ;;
    extract)
      options="-x --exclude -C --directory --overwrite --skip-existing --lowercase --png --allow-overlap -q --quiet"
      ;;
    test) options="--json -q --quiet" ;;
    merge) options="-o --output" ;;
    thumbs) options="-x --exclude -o --output --size --columns" ;;
    view) options="--port" ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "--help $options" -- "$cur"))
    return
  fi

  case $command in
    cat | info)
      if ((${#args[@]} == 1)); then
        _zra_entries "${args[0]}"
        return
      fi
      ;;
    extract | remove | thumbs)
      if ((${#args[@]} >= 1)); then
        _zra_entries "${args[0]}"
        return
      fi
      ;;
    diff | update)
      if ((${#args[@]} == 1)); then
        COMPREPLY=($(compgen -f -- "$cur"))
        return
      fi
      ;;
    pack)
      if ((${#args[@]} == 0)); then
        COMPREPLY=($(compgen -d -- "$cur"))
        return
      fi
      ;;
  esac
  # Archives, and folders on the way to them.
  COMPREPLY=($(compgen -f -X '!*.[zZ][rR][aA]' -- "$cur") $(compgen -d -- "$cur"))
}

complete -F _zra zra
