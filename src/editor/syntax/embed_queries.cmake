# Writes the grammars' highlight queries into one C++ source as raw string literals, so the
# program carries them and reads no file at run time.
set(queries
  c tree-sitter-c/queries/highlights.scm
  cpp_only tree-sitter-cpp/queries/highlights.scm
  python tree-sitter-python/queries/highlights.scm
  javascript tree-sitter-javascript/queries/highlights.scm
  javascript_jsx tree-sitter-javascript/queries/highlights-jsx.scm
  javascript_params tree-sitter-javascript/queries/highlights-params.scm
  typescript_only tree-sitter-typescript/queries/highlights.scm
  go tree-sitter-go/queries/highlights.scm
  rust tree-sitter-rust/queries/highlights.scm
  json tree-sitter-json/queries/highlights.scm
  bash tree-sitter-bash/queries/highlights.scm
  html tree-sitter-html/queries/highlights.scm
  css tree-sitter-css/queries/highlights.scm
  markdown @tree-sitter-grammars/tree-sitter-markdown/tree-sitter-markdown/queries/highlights.scm
  yaml @tree-sitter-grammars/tree-sitter-yaml/queries/highlights.scm
  toml @tree-sitter-grammars/tree-sitter-toml/queries/highlights.scm)
set(out "// Generated from the grammars' highlight queries.\n#include <string_view>\nnamespace kolu::editor::syntax::queries {\n")
list(LENGTH queries n)
math(EXPR last "${n} - 1")
foreach(i RANGE 0 ${last} 2)
  math(EXPR j "${i} + 1")
  list(GET queries ${i} name)
  list(GET queries ${j} file)
  file(READ ${NODE_MODULES}/${file} text)
  string(APPEND out "extern const std::string_view k_${name} = R\"kolu_query(${text})kolu_query\";\n")
endforeach()
string(APPEND out "}  // namespace kolu::editor::syntax::queries\n")
file(WRITE ${OUT}.tmp "${out}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
