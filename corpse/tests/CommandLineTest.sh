#!/usr/bin/env bash
# The command line of testLibZorTools, as a table: arguments, expected status, and patterns (grep -E) that
# the output must hold, or must not hold when prefixed with '!'.
set -u
program=$1

usage1='^Usage: testLibZorTools \[--verbose\] \[<suite filter>\]$'
# Each row: name | arguments (a bash array literal) | status | patterns separated by ';;'
cases=(
  "help|(-h)|0|$usage1;;!Starting"
  "long help after other arguments|(--verbose Address --help)|0|$usage1;;!Starting"
  "unknown option before help|(-x -h)|1|^Unknown option '-x'\$;;$usage1;;!Starting"
  "lone dash|(-)|1|^Unknown option '-'\$"
  "dash and letters|(-v)|1|^Unknown option '-v'\$"
  "doubled h|(-hh)|1|^Unknown option '-hh'\$"
  "verbose with a suffix|(--verbose=1)|1|^Unknown option '--verbose=1'\$;;!Starting"
  "fuzz alone|(--fuzz-trie)|0|^--- ExportsTrie fuzz\$;;^    seed 0x5eed1234, 20000 iterations\$;;!^--- Address;;^All libVantrelTools tests PASSED!\$"
  "fuzz seed and count|(--fuzz-trie 0x10 7)|0|^    seed 0x10, 7 iterations\$"
  "fuzz seed then a filter|(--fuzz-trie 5 Memory)|1|^No tests ran!\$;;!seed"
  "fuzz with a filter for itself|(--fuzz-trie Trie)|0|^    seed 0x5eed1234, 20000 iterations\$"
  "seed 0x alone is rejected|(--fuzz-trie 0x 1 fuzz)|0|^    seed 0x5eed1234, 20000 iterations\$"
  "seed + alone is rejected|(--fuzz-trie + 1 fuzz)|0|^    seed 0x5eed1234, 20000 iterations\$"
  "seed 0X1F is 31|(--fuzz-trie 0X1F 1 fuzz)|0|^    seed 0x1f, 1 iterations\$"
  "white space after the prefix|(--fuzz-trie '0x 10' 1 fuzz)|0|^    seed 0x10, 1 iterations\$"
  "white space before the prefix|(--fuzz-trie ' 0x10' 1 fuzz)|0|^    seed 0x5eed1234, 20000 iterations\$"
  "white space around a decimal seed|(--fuzz-trie ' 42 ' 1 fuzz)|0|^    seed 0x2a, 1 iterations\$"
  "2 to the 64 overflows|(--fuzz-trie 18446744073709551616 1 fuzz)|0|^    seed 0x5eed1234, 20000 iterations\$"
  "the largest seed|(--fuzz-trie 0xffffffffffffffff 1 fuzz)|0|^    seed 0xffffffffffffffff, 1 iterations\$"
  "a negative seed is an option|(--fuzz-trie -1)|1|^Unknown option '-1'\$"
  "filters are case-sensitive|(trie)|1|^No tests ran!\$;;^Ran 0 assertions, 0 failed, 0 suites skipped, in [0-9]+ ms\$"
  "Trie selects both trie suites|(--fuzz-trie 1 0 Trie)|0|^--- ExportsTrie fuzz\$;;!^--- ExportsTrie\$;;!^--- Address"
  "the last filter counts|(Address ByteParser)|0|^--- ByteParser\$;;!^--- Address"
  "an empty filter then a name|('' Address)|0|^--- Address\$;;!^--- ByteParser"
  "verbose timing|(--verbose Address)|0|^    ran for [0-9]+\.[0-9]{3} ms\$;;^Ran [0-9]+ assertions, 0 failed, 0 suites skipped, in [0-9]+ ms\$"
)

passed=0
failed=0
for row in "${cases[@]}"; do
  IFS='|' read -r name arguments status patterns <<<"$row"
  eval "args=$arguments"
  output=$("$program" "${args[@]}" 2>&1)
  actual=$?
  problems=()
  [ "$actual" = "$status" ] || problems+=("status $actual, expected $status")
  IFS=$'\n' read -r -d '' -a list < <(printf '%s' "${patterns//;;/$'\n'}"; printf '\0')
  for pattern in "${list[@]}"; do
    if [ "${pattern:0:1}" = "!" ]; then
      grep -qE -- "${pattern:1}" <<<"$output" && problems+=("unexpected /${pattern:1}/")
    else
      grep -qE -- "$pattern" <<<"$output" || problems+=("missing /$pattern/")
    fi
  done
  if [ ${#problems[@]} -eq 0 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    printf 'FAILED: %s: %s\n' "$name" "$(IFS=';'; echo "${problems[*]}")"
    printf '%s\n' "$output" | head -20 | sed 's/^/    | /'
  fi
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
