# bash completion for zra. Installed as share/bash-completion/completions/zra, where
# bash-completion loads it the first time zra is completed.
#
# Entry names come from archives made by strangers: they are read as NUL-ended bytes,
# chosen here by the typed prefix and quoted with printf %q, so that the completed word
# is the name itself. None of them goes through compgen -W, which expands $(...) and
# backquotes in its word list, nor through word splitting or globbing.

# The typed word $1 as the shell will read it, in REPLY: backslashes and quotes undone,
# nothing expanded. A word left open (a quote not closed yet) is taken as it stands.
_zra_dequote() {
  local word=$1 text="" quote="" c i
  for ((i = 0; i < ${#word}; i++)); do
    c=${word:i:1}
    if [[ $quote == "'" ]]; then
      if [[ $c == "'" ]]; then quote=""; else text+=$c; fi
    elif [[ $quote == '"' ]]; then
      if [[ $c == '"' ]]; then
        quote=""
      elif [[ $c == "\\" && ${word:i+1:1} == [\$\`\"\\] ]]; then
        text+=${word:i+1:1}
        ((++i))
      else
        text+=$c
      fi
    else
      case $c in
        "'" | '"') quote=$c ;;
        "\\")
          text+=${word:i+1:1}
          ((++i))
          ;;
        *) text+=$c ;;
      esac
    fi
  done
  # ~/ as the shell would take it, for the archive's path.
  if [[ $word == \~/* ]]; then text=$HOME/${text:2}; fi
  REPLY=$text
}

# Adds to COMPREPLY each of the words after $1 that starts with the typed word, quoted
# for the command line. $1 is "nocase" where zra ignores case (entry names), else "".
_zra_add_words() {
  local nocase=$1 word prefix quoted REPLY
  shift
  _zra_dequote "$cur"
  prefix=$REPLY
  if [[ $nocase ]]; then prefix=${prefix,,}; fi
  for word; do
    if [[ $nocase ]]; then
      [[ ${word,,} == "$prefix"* ]] || continue
    else
      [[ $word == "$prefix"* ]] || continue
    fi
    printf -v quoted %q "$word"
    COMPREPLY+=("$quoted")
  done
}

# The entries' names of the archive among the words typed so far, for cat and the
# patterns of extract and remove.
_zra_entries() {
  local archive names=() name REPLY
  _zra_dequote "$1"
  archive=$REPLY
  [[ -f $archive ]] || return
  while IFS= read -r -d '' name; do
    [[ -n $name ]] && names+=("$name")
  done < <(zra list -0 -- "$archive" 2>/dev/null)
  _zra_add_words nocase "${names[@]}"
}

# File names (compgen's options in $@), one reply each whatever they hold; bash then
# quotes them as file names. compopt works only while bash completes a line.
_zra_files() {
  local file
  compopt -o filenames 2>/dev/null
  while IFS= read -r file; do
    COMPREPLY+=("$file")
  done < <(compgen "$@" -- "$cur")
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
      _zra_add_words "" --help --version -q --quiet
    else
      local commands=(list info extract cat test diff pack add remove update merge)
      # Commands of this build beyond those, as its help lists them; asked only here,
      # where a command is being completed.
      local more=() line
      while IFS= read -r line; do
        more+=("$line")
      done < <(zra --help 2>/dev/null | awk '/^Subcommands:/ { on = 1; next } on && !NF { exit } on { print $1 }')
      ((${#more[@]})) && commands=("${more[@]}")
      _zra_add_words "" "${commands[@]}"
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
      -x | --exclude | -C | --directory | -o | --output | --size | --columns | --port | --labels) skip=1 ;;
      -*) ;;
      *) args+=("${words[i]}") ;;
    esac
  done

  case $prev in
    -C | --directory)
      _zra_files -d
      return
      ;;
    -x | --exclude)
      _zra_entries "${args[0]}"
      return
      ;;
    -o | --output)
      _zra_files -f
      return
      ;;
    --labels)
      _zra_add_words "" full short none
      return
      ;;
    --size | --columns | --port)
      return
      ;;
  esac

  if [[ $cur == -* ]]; then
    # The command's options as this build's help lists them ("-x,--exclude PATTERN"),
    # else those it has always had.
    local options=() line
    while IFS= read -r line; do
      options+=("$line")
    done < <(zra "$command" --help 2>/dev/null |
      awk '/^Options:/ { on = 1; next } on && !NF { exit }
           on && $1 ~ /^-/ { n = split($1, o, ","); for (i = 1; i <= n; i++) print o[i] }')
    if ((${#options[@]} == 0)); then
      case $command in
        list) options=(-l --long --json -0 --null) ;;
        info | diff) options=(--json) ;;
        extract)
          options=(-x --exclude -C --directory --overwrite --skip-existing --lowercase --png --allow-overlap -q --quiet)
          ;;
        test) options=(--json -q --quiet) ;;
        merge) options=(-o --output) ;;
        thumbs) options=(-x --exclude -o --output --size --columns --labels) ;;
        view) options=(--port --open --edit) ;;
      esac
      options=(--help "${options[@]}")
    fi
    _zra_add_words "" "${options[@]}"
    return
  fi

  # The archive comes first everywhere but in pack; then each command's own arguments.
  local n=${#args[@]}
  case $command in
    cat | info)
      if ((n == 1)); then
        _zra_entries "${args[0]}"
      fi
      ((n == 0)) || return
      ;;
    list | extract | remove | thumbs)
      if ((n >= 1)); then
        _zra_entries "${args[0]}"
        return
      fi
      ;;
    test | view)
      ((n == 0)) || return
      ;;
    add)
      if ((n >= 1)); then
        _zra_files -f
        return
      fi
      ;;
    update)
      if ((n == 1)); then
        _zra_files -d
        return
      fi
      ((n == 0)) || return
      ;;
    diff)
      ((n <= 1)) || return
      ;;
    pack)
      if ((n == 0)); then
        _zra_files -d
        return
      fi
      ((n == 1)) || return
      ;;
  esac
  # Archives, and folders on the way to them.
  _zra_files -f -X '!*.[zZ][rR][aA]'
  _zra_files -d
}

complete -F _zra zra
