# Sourced by each script once it has set $usage, whose first line is "usage: scripts/NAME ...":
# --help prints the usage on stdout and --version the version, both with status 0; any other
# option, but those listed in $own_options, gets one line on stderr and status 2. Nothing else
# is done before.
_script=${usage%%$'\n'*}
_script=${_script#usage: }
_script=${_script%% *}
for _arg in "$@"; do
    case $_arg in
        --) break ;;
        -h | --help)
            printf '%s\n' "$usage"
            exit 0
            ;;
        --version)
            echo "$_script $(sed -n 's/^project(.* VERSION \([0-9.]*\).*/\1/p' \
                "$(dirname "${BASH_SOURCE[0]}")/../CMakeLists.txt")"
            exit 0
            ;;
        -*)
            [[ " ${own_options:-} " == *" $_arg "* ]] && continue
            echo "$_script: Unknown option '${_arg%%=*}'. (see --help)" >&2
            exit 2
            ;;
    esac
done

# refuse TEXT: one line on stderr and status 2, for a value the script cannot use.
refuse() {
    echo "$_script: $1 (see --help)" >&2
    exit 2
}

# The programs of the suite, as the top-level CMakeLists.txt lists them.
suite_programs() {
    sed -n 's/^set(KAVLET_PROGRAMS \(.*\))$/\1/p' "$(dirname "${BASH_SOURCE[0]}")/../CMakeLists.txt"
}

# check_program NAME: refuses a name that is none of the suite's programs.
check_program() {
    local programs
    programs=$(suite_programs)
    [[ " $programs " == *" $1 "* ]] || refuse "no program '$1'; one of: ${programs// /, }"
}
