#!/usr/bin/env bash
# exported_symbols.sh <libtidecast.so | -> <include dir holding tidecast/> [max count]
# Lists the dynamic symbols the library defines (or reads mangled names from standard input
# with "-") and fails unless each belongs to what the public headers declare.
#
# The rule. A public header marks every class, struct and free function it declares with
# TIDECAST_API (<tidecast/Export.h>), and the library is compiled with hidden visibility, so
# the exported names should be exactly those. The public names are read from the headers: the
# name after `class TIDECAST_API` / `struct TIDECAST_API`, and the function name of any other
# declaration marked TIDECAST_API; the namespaces are those the headers open. A symbol (seen
# demangled, after "typeinfo for", "vtable for", thunk and guard prefixes, ABI tags, template
# arguments, parameters and return type are set aside) is accepted when
#   - its leading namespaces are the headers' namespaces and the first name after them is a
#     public name (so platform::URL::host() and members of its nested types pass, while
#     platform::Reachability, declared in the headers only as an opaque name, fails), or
#   - it is in the standard library (std::, __gnu_cxx::): libstdc++ gives its templates
#     default visibility, so their instantiations on public or built-in types (std::vector<
#     std::string>, a public class's std::enable_shared_from_this base) stay exported with the
#     code that uses them; instantiations on internal types are hidden with those types.
# Anything else fails: internal classes, C helpers with bare names (b64_encode), the code of
# the dependencies (fmt's templates are rejected by name too, in any position). So does a
# list longer than [max count] (default 3000), which catches the visibility flags going
# missing even where every name would pass.
set -euo pipefail
library=$1 include=$2 max=${3:-3000}
headers="$include/tidecast"
[ -d "$headers" ] || { echo "no public headers in $headers"; exit 1; }

if [ "$library" = "-" ]; then
  mangled=$(cat)
else
  mangled=$(nm -D --defined-only --format=posix "$library" | awk '{print $1}')
fi
# The names an ELF linker itself defines, whoever the library is.
mangled=$(grep -vxE '_init|_fini|_edata|_end|__bss_start' <<< "$mangled" || true)
count=$(grep -c . <<< "$mangled" || true)

public=$(grep -rhoE '(class|struct|union) TIDECAST_API \w+' "$headers" | awk '{print $3}'
         grep -rhE 'TIDECAST_API' "$headers" | grep -vE '^\s*(#|//)|(class|struct|union) TIDECAST_API' \
           | sed -nE 's/.*TIDECAST_API//; s/^[^(]*\b(\w+)\s*\(.*/\1/p')
namespaces=$(grep -rhoE '^\s*namespace \w+(::\w+)*\s*\{' "$headers" | sed -E 's/^\s*namespace //; s/\s*\{$//' | tr ':' '\n' \
             | grep -v '^$')
[ -n "$public" ] || { echo "no declaration in $headers is marked TIDECAST_API"; exit 1; }

# ASan marks each exported global with an "__odr_asan.<name>" twin: judge the global.
demangled=$(sed -E 's/^__odr_asan\.//' <<< "$mangled" | c++filt)
bad=$(awk -v public="$(tr '\n' ' ' <<< "$public")" -v namespaces="$(tr '\n' ' ' <<< "$namespaces")" '
  BEGIN {
    n = split(public, p, " "); for (i = 1; i <= n; i++) isPublic[p[i]] = 1
    n = split(namespaces, q, " "); for (i = 1; i <= n; i++) isNamespace[q[i]] = 1
    n = split("void bool char signed unsigned short int long float double wchar_t char8_t char16_t char32_t const volatile", b, " ")
    for (i = 1; i <= n; i++) isBuiltin[b[i]] = 1
  }
  {
    s = $0
    if (s ~ /fmt::|v9::/) { print; next }
    # The typeinfo of a type built only of built-in types (a function pointer a std::function
    # holds) has no declaration to take its visibility from.
    if (s ~ /^typeinfo (name )?for /) {
      t = s; sub(/^typeinfo (name )?for /, "", t); gsub(/[^A-Za-z0-9_]+/, " ", t)
      builtin = 1; n = split(t, w, " ")
      for (i = 1; i <= n; i++) if (!(w[i] in isBuiltin)) builtin = 0
      if (builtin) next
    }
    sub(/^(typeinfo name for|typeinfo for|vtable for|VTT for|construction vtable for|guard variable for|non-virtual thunk to|virtual thunk to|covariant return thunk to|TLS init function for|TLS wrapper function for|reference temporary #[0-9]+ for) /, "", s)
    gsub(/\[abi:[a-z0-9]+\]/, "", s)
    gsub(/operator(<<=|>>=|<=>|<<|>>|<=|>=|->\*|->|<|>|\(\))/, "operator", s)
    # A decltype(...) return type goes first; then the name at the top level: no template
    # arguments, up to the parameters.
    i = 1
    if (substr(s, 1, 8) == "decltype") {
      depth = 0
      for (i = 9; i <= length(s); i++) {
        c = substr(s, i, 1)
        if (c == "(") depth++
        else if (c == ")" && --depth == 0) { i++; break }
      }
    }
    top = ""; depth = 0
    for (; i <= length(s); i++) {
      c = substr(s, i, 1)
      if (c == "<" || c == "(") { if (c == "(" && depth == 0) break; depth++; continue }
      if (c == ">" || c == ")") { depth--; continue }
      if (depth == 0) top = top c
    }
    m = split(top, words, " "); name = words[m]   # drops a return type
    k = split(name, part, "::")
    if (part[1] == "std" || part[1] == "__gnu_cxx") next
    j = 1
    while (j < k && (part[j] in isNamespace)) j++
    if (!(part[j] in isPublic)) print
  }' <<< "$demangled")

echo "$count dynamic symbols exported (at most $max allowed)"
status=0
if [ -n "$bad" ]; then
  echo "exported but not declared by a public header ($(grep -c . <<< "$bad")):"
  head -n 50 <<< "$bad" | sed 's/^/  /'
  status=1
fi
if [ "$count" -gt "$max" ]; then
  echo "more than $max exported symbols: is the library still compiled with hidden visibility?"
  status=1
fi
exit $status
