/*
 * Turns a command tree into one completion script per shell. A walk from the root flattens the
 * tree into nodes keyed by full command path, and each generator prints them as lookup tables in
 * its shell's syntax, followed by a fixed driver. At completion time the driver starts at the root
 * path, steps over flags and their values, and extends the path with the canonical name of each
 * child it recognises; the final path selects the words or flags to offer. Tables and driver meet
 * only through path strings and variable or function names, so both have to change together.
 */
#include "cli/internal/command/completion.hpp"

#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace vorn::command {
namespace {

// One candidate to offer. desc is a single line, and is empty for valid arguments, which carry no
// text of their own.
struct Entry {
  std::string word;
  std::string desc;
};

// Maps what may be typed to what the path uses: whichever spelling was typed, name is appended, so
// "vorn vol" and "vorn volume" both lead to the node "vorn volume".
struct Child {
  std::string name;
  std::vector<std::string> spellings;  // name, then aliases
};

// What completion needs of one command.
struct Node {
  std::string path;                  // "vorn volume list"
  std::vector<Entry> words;          // subcommands, then valid arguments
  std::vector<Child> children;       // for walking the typed words
  std::vector<Entry> flags;          // "--name" and "-n" spellings
  std::vector<std::string> valued;   // spellings that take the next word as their value
  bool files = false;                // nothing else to offer: file names
};

// Keeps a longer help text from spreading over several lines, since fish reads each line of output
// as a separate candidate. Text without a newline comes back whole.
std::string firstLine(std::string_view s) {
  auto nl = s.find('\n');
  return std::string(nl == std::string_view::npos ? s : s.substr(0, nl));
}

// Appends the node of c and then recurses, so a parent stands before its descendants. An
// unavailable child is skipped in both loops, which drops its whole subtree from the words, the
// walking table and the nodes.
void collect(Command& c, std::vector<Node>& out) {
  // Has to run before allFlags() is read below, or a help flag added here would be missing from
  // the node.
  c.initHelpFlag();
  Node n;
  n.path = c.commandPath();
  for (Command* child : c.children()) {
    if (!child->isAvailable()) continue;
    n.words.push_back({child->name(), firstLine(child->shortHelp)});
    Child ch{child->name(), {child->name()}};
    // Aliases are recognised while walking the typed words but are not offered as candidates: only
    // the name went into n.words.
    ch.spellings.insert(ch.spellings.end(), child->aliases.begin(), child->aliases.end());
    n.children.push_back(std::move(ch));
  }
  for (const auto& a : c.validArgs) n.words.push_back({a, ""});
  for (Flag* f : c.allFlags().sorted()) {
    std::string desc = firstLine(f->usage());
    // A flag with a no-option default may stand bare, so the word after it is not its value. With
    // an empty default the driver has to skip that next word, or it could be mistaken for a
    // subcommand.
    bool takesValue = f->noOptDefVal().empty();
    n.flags.push_back({"--" + f->name(), desc});
    if (takesValue) n.valued.push_back("--" + f->name());
    if (!f->shorthand().empty()) {
      n.flags.push_back({"-" + f->shorthand(), desc});
      if (takesValue) n.valued.push_back("-" + f->shorthand());
    }
  }
  // Valid only after both loops that fill words: a command with valid arguments but no subcommands
  // still offers those and no files.
  n.files = n.words.empty();
  out.push_back(std::move(n));
  for (Command* child : c.children())
    if (child->isAvailable()) collect(*child, out);
}

std::vector<Node> nodesOf(Command& root) {
  std::vector<Node> nodes;
  collect(root, nodes);
  return nodes;
}

// The program name as a part of shell function names.
std::string ident(const Command& root) {
  std::string s = root.name();
  // Works byte by byte: "my-tool" gives "my_tool", and a letter that takes two bytes in UTF-8
  // gives two underscores.
  for (char& ch : s)
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_')) ch = '_';
  return s;
}

// 'text' for bash and zsh: a quote becomes '\''.
std::string shq(std::string_view s) {
  std::string r = "'";
  for (char ch : s) {
    // Nothing can be escaped inside these quotes, so the string is closed, an escaped quote is
    // added and the string is opened again: it's becomes 'it'\''s'. Dollar signs and backslashes
    // need no treatment.
    if (ch == '\'')
      r += "'\\''";
    else
      r += ch;
  }
  return r + "'";
}

// 'text' for fish: backslash and quote escaped.
std::string fishq(std::string_view s) {
  std::string r = "'";
  for (char ch : s) {
    // Unlike in bash, a backslash does escape inside fish's single quotes. A text ending in a
    // backslash would otherwise swallow the closing quote; a\b becomes 'a\\b'.
    if (ch == '\'' || ch == '\\') r += '\\';
    r += ch;
  }
  return r + "'";
}

// 'text' for PowerShell: a quote is doubled (so are the typographic ones,
// which PowerShell also takes as quotes).
std::string psq(std::string_view s) {
  std::string r = "'";
  for (std::size_t i = 0; i < s.size(); i++) {
    char ch = s[i];
    r += ch;
    if (ch == '\'') r += '\'';
    // U+2018..U+201B in UTF-8: E2 80 98..9B
    if (static_cast<unsigned char>(ch) == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        static_cast<unsigned char>(s[i + 2]) >= 0x98 && static_cast<unsigned char>(s[i + 2]) <= 0x9B) {
      // The lead byte is already in r, so two more bytes finish the first copy and the full three
      // form the second: E2 80 98 becomes E2 80 98 E2 80 98. Moving i by 2, plus the loop's own
      // step, then passes the whole sequence.
      r += s.substr(i + 1, 2);
      r += s.substr(i, 3);
      i += 2;
    }
  }
  return r + "'";
}

// zsh's _describe takes "word:description"; a colon in the word is escaped.
std::string zshItem(const Entry& e) {
  // Only the word is escaped, as the first unescaped colon ends it and later ones belong to the
  // description: word "a:b" with text "x: y" gives a\:b:x: y.
  std::string w;
  for (char ch : e.word) {
    if (ch == ':' || ch == '\\') w += '\\';
    w += ch;
  }
  return e.desc.empty() ? w : w + ":" + e.desc;
}

// The elements of a PowerShell list of pairs: @('a', 'b'), ... (a lone pair
// behind a comma, or @() would unroll it).
std::string psPairs(const std::vector<Entry>& entries) {
  // One entry gives ,@('a', 'b') and two give @('a', 'b'), @('c', 'd'). No entries give an empty
  // string, which the caller's own @( ) turns into an empty list.
  std::string s = entries.size() == 1 ? "," : "";
  for (std::size_t i = 0; i < entries.size(); i++)
    s += fmt::format("{}@({}, {})", i ? ", " : "", psq(entries[i].word), psq(entries[i].desc));
  return s;
}

// One case arm per child of every node: the child's spellings as
// "path|word" patterns (quoted by q, joined by sep), made into a line by arm
// with the child's quoted name.
template <class Quote, class Arm>
std::string childArms(const std::vector<Node>& nodes, Quote q, std::string_view sep, Arm arm) {
  // For the node "vorn" with the child volume, alias vol, shq and the separator "|" give the
  // pattern 'vorn|volume'|'vorn|vol' and the name 'volume'. The bar inside the quotes is part of
  // the key; the one between them separates alternatives. Nodes without children add no arm.
  std::string s;
  for (const auto& n : nodes) {
    for (const auto& ch : n.children) {
      std::string pats;
      for (const auto& sp : ch.spellings) pats += (pats.empty() ? "" : std::string(sep)) + q(n.path + "|" + sp);
      s += arm(pats, q(ch.name));
    }
  }
  return s;
}

}  // namespace

// ---------------------------------------------------------------- bash

std::string bashCompletion(Command& root) {
  auto nodes = nodesOf(root);
  std::string p = ident(root);
  std::string s = fmt::format("# bash completion for {0}\n"
                              "# Load it with: source <({0} completion bash)\n\n",
                              root.name());

  // __p_child PATH WORD: the command WORD names below PATH, in __p_r.
  s += fmt::format("__{}_child() {{\n  case \"$1|$2\" in\n", p);
  // The answer goes into a variable that the driver declares local. Bash scoping is dynamic, so
  // the called function can set it and no subshell is needed.
  s += childArms(nodes, shq, "|", [&](const std::string& pats, const std::string& name) {
    return fmt::format("    {}) __{}_r={} ;;\n", pats, p, name);
  });
  // A word that names no child, such as a positional argument, returns 1, and the driver's && then
  // leaves cmdpath as it was.
  s += "    *) return 1 ;;\n  esac\n}\n\n";

  // __p_node PATH: words (pairs of word and description), flags (pairs) and
  // the flags that take a value.
  s += fmt::format("__{}_node() {{\n  __{}_files=0\n  case \"$1\" in\n", p, p);
  // The driver calls this function at flags along the way and once more at the end, so an arm
  // overwrites all three tables, and the files marker is reset to 0 before the case.
  for (const auto& n : nodes) {
    s += fmt::format("    {})\n      __{}_w=(", shq(n.path), p);
    for (const auto& e : n.words) s += shq(e.word) + " " + shq(e.desc) + " ";
    s += fmt::format(")\n      __{}_f=(", p);
    for (const auto& e : n.flags) s += shq(e.word) + " " + shq(e.desc) + " ";
    // Blanks on both sides let the driver test for a whole word: " --output -o " contains " -o "
    // but not " -out ". With no such flags the string is one blank, which matches nothing.
    std::string valued = " ";
    for (const auto& v : n.valued) valued += v + " ";
    s += fmt::format(")\n      __{}_v={}\n", p, shq(valued));
    if (n.files) s += fmt::format("      __{}_files=1\n", p);
    s += "      ;;\n";
  }
  s += "  esac\n}\n\n";

  // {0} is the identifier, {1} the quoted program name, {2} the bare one; doubled braces print as
  // single ones. For "vorn -o json vol ", -o is in the value list, so json is skipped, and vol
  // extends the path to "vorn volume". The node call after the loop is needed because the tables
  // may still be those of a parent, or unset. Descriptions are added only when several choices are
  // being listed, so that a single match is inserted without its text. The last line registers
  // again without nosort where bash doesn't know that option.
  s += fmt::format(R"SH(_{0}() {{
  local cur words cword
  if declare -F _get_comp_words_by_ref >/dev/null 2>&1; then
    _get_comp_words_by_ref -n =: cur words cword
  else
    words=("${{COMP_WORDS[@]}}")
    cword=$COMP_CWORD
    cur="${{COMP_WORDS[COMP_CWORD]}}"
  fi
  COMPREPLY=()
  local cmdpath={1} i w skip=0 ended=0
  local -a __{0}_w __{0}_f
  local __{0}_v __{0}_r __{0}_files
  for ((i = 1; i < cword; i++)); do
    w="${{words[i]}}"
    if ((skip)); then skip=0; continue; fi
    case "$w" in
      --) ended=1; break ;;
      -*=*) ;;
      -*) __{0}_node "$cmdpath"; [[ "$__{0}_v" == *" $w "* ]] && skip=1 ;;
      *) __{0}_child "$cmdpath" "$w" && cmdpath="$cmdpath $__{0}_r" ;;
    esac
  done
  __{0}_node "$cmdpath"
  if ((skip)) || ((ended)) || [[ "$cur" == -*=* ]]; then
    compopt -o default 2>/dev/null
    return 0
  fi
  local -a pairs
  if [[ "$cur" == -* ]]; then
    pairs=("${{__{0}_f[@]}}")
  else
    pairs=("${{__{0}_w[@]}}")
    if ((__{0}_files)); then
      compopt -o default 2>/dev/null
      return 0
    fi
  fi
  local -a names descs
  for ((i = 0; i < ${{#pairs[@]}}; i += 2)); do
    if [[ "${{pairs[i]}}" == "$cur"* ]]; then
      names+=("${{pairs[i]}}")
      descs+=("${{pairs[i + 1]}}")
    fi
  done
  if ((${{#names[@]}} > 1)) && [[ "${{COMP_TYPE:-}}" == 63 ]]; then
    # Listing the choices: each with its description, in one column.
    local width=0 n
    for n in "${{names[@]}}"; do ((${{#n}} > width)) && width=${{#n}}; done
    for ((i = 0; i < ${{#names[@]}}; i++)); do
      if [[ -n "${{descs[i]}}" ]]; then
        COMPREPLY+=("$(printf '%-*s  (%s)' "$width" "${{names[i]}}" "${{descs[i]}}")")
      else
        COMPREPLY+=("${{names[i]}}")
      fi
    done
  else
    COMPREPLY=("${{names[@]}}")
  fi
  return 0
}}

complete -o nosort -F _{0} {2} 2>/dev/null || complete -F _{0} {2}
)SH",
                   p, shq(root.name()), root.name());
  return s;
}

// ---------------------------------------------------------------- zsh

std::string zshCompletion(Command& root) {
  auto nodes = nodesOf(root);
  std::string p = ident(root);
  // The #compdef tag has to be the very first line, as compinit looks for it there to register the
  // file.
  std::string s = fmt::format("#compdef {0}\n"
                              "# zsh completion for {0}\n"
                              "# Install it as _{0} in a folder of $fpath (compinit loads it), or\n"
                              "# load it at once with: source <({0} completion zsh)\n\n",
                              root.name());

  s += fmt::format("__{}_child() {{\n  case \"$1|$2\" in\n", p);
  // REPLY is local to the driver and reachable here through zsh's dynamic scoping, so the name
  // comes back without a subshell.
  s += childArms(nodes, shq, "|", [](const std::string& pats, const std::string& name) {
    return fmt::format("    ({}) REPLY={} ;;\n", pats, name);
  });
  s += "    (*) return 1 ;;\n  esac\n}\n\n";

  s += fmt::format("__{}_node() {{\n  __{}_files=0\n  case \"$1\" in\n", p, p);
  for (const auto& n : nodes) {
    s += fmt::format("    ({})\n      __{}_w=(", shq(n.path), p);
    // Two layers of quoting, innermost first: zshItem escapes for _describe, then shq protects the
    // result, backslashes included, from the shell.
    for (const auto& e : n.words) s += shq(zshItem(e)) + " ";
    s += fmt::format(")\n      __{}_f=(", p);
    for (const auto& e : n.flags) s += shq(zshItem(e)) + " ";
    // A real array here, unlike the padded string in bash: the driver's (Ie) subscript looks for
    // an exact element and yields 0 when there is none.
    s += fmt::format(")\n      __{}_v=(", p);
    for (const auto& v : n.valued) s += shq(v) + " ";
    s += ")\n";
    if (n.files) s += fmt::format("      __{}_files=1\n", p);
    s += "      ;;\n";
  }
  s += "  esac\n}\n\n";

  // The loop starts at 2 because zsh counts from 1 and words[1] is the program; CURRENT is the
  // word being completed. The closing test serves both ways of loading. Autoloaded from $fpath,
  // the file's body runs as _{0} itself, so it has to call the function it has just defined for
  // the first completion to yield anything. When sourced, it only registers the function with
  // compdef.
  s += fmt::format(R"SH(_{0}() {{
  local cmdpath={1} w REPLY
  local -i i skip=0 ended=0
  local -a __{0}_w __{0}_f __{0}_v
  local -i __{0}_files
  for ((i = 2; i < CURRENT; i++)); do
    w=${{words[i]}}
    if ((skip)); then skip=0; continue; fi
    case $w in
      (--) ended=1; break ;;
      (-*=*) ;;
      (-*) __{0}_node "$cmdpath"; ((${{__{0}_v[(Ie)$w]}})) && skip=1 ;;
      (*) __{0}_child "$cmdpath" "$w" && cmdpath="$cmdpath $REPLY" ;;
    esac
  done
  __{0}_node "$cmdpath"
  if ((skip || ended)) || [[ $PREFIX == -*=* ]]; then
    _files
    return
  fi
  if [[ $PREFIX == -* ]]; then
    _describe -t flags 'flag' __{0}_f
  elif ((__{0}_files)); then
    _files
  else
    _describe -t commands 'command' __{0}_w
  fi
}}

if [[ $funcstack[1] == _{0} ]]; then
  _{0} "$@"
else
  compdef _{0} {2}
fi
)SH",
                   p, shq(root.name()), root.name());
  return s;
}

// ---------------------------------------------------------------- fish

std::string fishCompletion(Command& root) {
  auto nodes = nodesOf(root);
  std::string p = ident(root);
  std::string s = fmt::format("# fish completion for {0}\n"
                              "# Install it as ~/.config/fish/completions/{0}.fish\n\n",
                              root.name());

  s += fmt::format("function __{}_child\n    switch \"$argv[1]|$argv[2]\"\n", p);
  // Fish separates the patterns of a case by blanks, hence the different separator. The name is
  // echoed because the driver captures it with a command substitution.
  s += childArms(nodes, fishq, " ", [](const std::string& pats, const std::string& name) {
    return fmt::format("        case {}\n            echo {}\n", pats, name);
  });
  // The catch-all has to stay last, since fish takes the first case that matches. Its status 1
  // passes through the driver's "set -l child", so the following "and" leaves cmdpath alone.
  s += "        case '*'\n            return 1\n    end\nend\n\n";

  // __p_node PATH KIND: KIND w (words), f (flags), v (flags with a value), x
  // (whether to offer files).
  s += fmt::format("function __{}_node\n    switch \"$argv[1]|$argv[2]\"\n", p);
  // Each kind gets its own key, such as 'vorn volume|f'. A kind with nothing to offer gets no
  // case, and asking for it prints nothing.
  for (const auto& n : nodes) {
    if (!n.words.empty()) {
      s += fmt::format("        case {}\n", fishq(n.path + "|w"));
      // The \t reaches fish's printf as two characters and becomes the tab that fish expects
      // between a candidate and its description.
      for (const auto& e : n.words) s += fmt::format("            printf '%s\\t%s\\n' {} {}\n", fishq(e.word), fishq(e.desc));
    }
    if (!n.flags.empty()) {
      s += fmt::format("        case {}\n", fishq(n.path + "|f"));
      for (const auto& e : n.flags) s += fmt::format("            printf '%s\\t%s\\n' {} {}\n", fishq(e.word), fishq(e.desc));
    }
    // The check matters: printf '%s\n' without arguments would print an empty line. With arguments
    // it repeats the format, giving one flag per line for the driver's "contains".
    if (!n.valued.empty()) {
      s += fmt::format("        case {}\n            printf '%s\\n'", fishq(n.path + "|v"));
      for (const auto& v : n.valued) s += " " + fishq(v);
      s += "\n";
    }
    // The value printed is of no importance; the driver only tests whether there is output.
    if (n.files) s += fmt::format("        case {}\n            echo 1\n", fishq(n.path + "|x"));
  }
  s += "    end\nend\n\n";

  // commandline -opc gives the words before the current one, and the first of them, the program,
  // is left out of the loop. Candidates are printed unfiltered, because fish matches them against
  // the current word itself. At the end, -e clears completions registered earlier for the program,
  // and -f turns off fish's own file names, so files appear only through __fish_complete_path.
  s += fmt::format(R"SH(function __{0}_complete
    set -l words (commandline -opc)
    set -l cur (commandline -ct)
    set -l cmdpath {1}
    set -l skip 0
    set -l ended 0
    for w in $words[2..-1]
        if test $skip = 1
            set skip 0
            continue
        end
        switch $w
            case '--'
                set ended 1
                break
            case '-*=*'
            case '-*'
                if contains -- $w (__{0}_node $cmdpath v)
                    set skip 1
                end
            case '*'
                set -l child (__{0}_child $cmdpath $w)
                and set cmdpath "$cmdpath $child"
        end
    end
    if test $skip = 1 -o $ended = 1; or string match -q -- '-*=*' $cur
        __fish_complete_path $cur
    else if string match -q -- '-*' $cur
        __{0}_node $cmdpath f
    else if test -n "$(__{0}_node $cmdpath x)"
        __fish_complete_path $cur
    else
        __{0}_node $cmdpath w
    end
end

complete -c {2} -e
complete -c {2} -f -a '(__{0}_complete)'
)SH",
                   p, fishq(root.name()), root.name());
  return s;
}

// ---------------------------------------------------------------- PowerShell

std::string powershellCompletion(Command& root) {
  auto nodes = nodesOf(root);
  std::string s = fmt::format("# powershell completion for {0}\n"
                              "# Load it with: {0} completion powershell | Out-String | Invoke-Expression\n\n",
                              root.name());
  // The completer is an anonymous script block with its tables inside, so no names have to be
  // built from the program name and ident isn't used.
  s += fmt::format("Register-ArgumentCompleter -Native -CommandName {} -ScriptBlock {{\n", psq(root.name()));
  s += "    param($wordToComplete, $commandAst, $cursorPosition)\n\n";

  s += "    $children = @{\n";
  // A hashtable entry has one key, so each spelling gets a line of its own, for example 'vorn|vol'
  // = 'volume'; childArms, which joins spellings, doesn't fit here.
  for (const auto& n : nodes)
    for (const auto& ch : n.children)
      for (const auto& sp : ch.spellings) s += fmt::format("        {} = {}\n", psq(n.path + "|" + sp), psq(ch.name));
  s += "    }\n";

  s += "    $nodes = @{\n";
  for (const auto& n : nodes) {
    s += fmt::format("        {} = @{{\n            w = @(", psq(n.path));
    s += psPairs(n.words) + ")\n            f = @(" + psPairs(n.flags) + ")\n            v = @(";
    for (std::size_t i = 0; i < n.valued.size(); i++) s += fmt::format("{}{}", i ? ", " : "", psq(n.valued[i]));
    s += fmt::format(")\n            x = ${}\n        }}\n", n.files ? "true" : "false");
  }
  s += "    }\n\n";

  // Only elements ending before the cursor count as typed. In "vorn vol" with the cursor at 8,
  // vorn ends at 4 and is kept, while vol ends at 8 and is the word being completed. A return
  // without results leaves PowerShell to its default completion, file names. The tooltip falls
  // back to the word itself because CompletionResult rejects an empty one.
  s += fmt::format(R"SH(    # The words before the one being completed (the program name first).
    $typed = @($commandAst.CommandElements |
        Where-Object {{ $_.Extent.EndOffset -lt $cursorPosition }} |
        ForEach-Object {{ $_.Extent.Text }})

    $cmdpath = {0}
    $skip = $false
    $ended = $false
    foreach ($w in ($typed | Select-Object -Skip 1)) {{
        if ($skip) {{ $skip = $false; continue }}
        if ($w -eq '--') {{ $ended = $true; break }}
        if ($w -like '-*=*') {{ continue }}
        if ($w -like '-*') {{
            if ($nodes[$cmdpath].v -contains $w) {{ $skip = $true }}
            continue
        }}
        $child = $children[$cmdpath + '|' + $w]
        if ($child) {{ $cmdpath = $cmdpath + ' ' + $child }}
    }}

    $node = $nodes[$cmdpath]
    if ($skip -or $ended -or $wordToComplete -like '-*=*') {{ return }}
    if ($wordToComplete -like '-*') {{
        $pairs = $node.f
        $kind = 'ParameterName'
    }} elseif ($node.x) {{
        return
    }} else {{
        $pairs = $node.w
        $kind = 'ParameterValue'
    }}
    foreach ($pair in $pairs) {{
        if ($pair[0].StartsWith($wordToComplete, [System.StringComparison]::Ordinal)) {{
            $tip = if ($pair[1]) {{ $pair[1] }} else {{ $pair[0] }}
            [System.Management.Automation.CompletionResult]::new($pair[0], $pair[0], $kind, $tip)
        }}
    }}
}}
)SH",
                   psq(root.name()));
  return s;
}

}  // namespace vorn::command
