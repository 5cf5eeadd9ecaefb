#include "app/console/console_render.h"

#include <algorithm>
#include <map>

#include "app/console/console_charset_posix.h"
#include "app/console/terminal_posix.h"

namespace {

constexpr const char* ARROW = "→";
constexpr const char* DOT = " · ";

// The group's rows by their top edge, each row left to right: the screen's
// order, which the keys follow too.
std::vector<std::vector<const ControlLayout*>> layout_rows() {
  std::map<int, std::vector<const ControlLayout*>> rows;
  for (const ControlLayout& l : control_layouts()) {
    if (!l.child_of_group || l.kind == ControlKind::label) continue;
    rows[l.top].push_back(&l);
  }
  std::vector<std::vector<const ControlLayout*>> out;
  for (auto& [top, row] : rows) {
    std::sort(row.begin(), row.end(), [](auto* a, auto* b) { return a->left < b->left; });
    out.push_back(row);
  }
  return out;
}

// "[s 启动重定向]", "3 (*) 白山云" (compact: "3(*)白山云"); a disabled
// control shows '-' for its key.
Text control_text(const ControlLayout& layout, const ConsoleControlView& v, bool compact) {
  const Text hint(1, v.enabled ? console_key_for(layout.id) : '-');
  // As the terminal shows it, so that bytes stay columns: a GBK character
  // is two of each, and the ASCII form one.
  const Text caption = shown_text(v.caption);
  if (layout.kind == ControlKind::push_button) return "[" + hint + " " + caption + "]";
  const char* mark = v.checked ? "(*)" : "( )";
  return compact ? hint + mark + caption : hint + " " + mark + " " + caption;
}

// The longest start of `t` that fits in `columns`, never half a character.
Text cut_to(const Text& t, size_t columns) {
  if (t.size() <= columns) return t;
  size_t end = columns;
  while (end > 0 && !is_char_boundary(t, 0, end)) --end;
  return t.substr(0, end);
}

Text padded(Text t, size_t width) {
  if (t.size() < width) t.append(width - t.size(), ' ');
  return t;
}

// The rows as a grid with aligned columns, spaces shared out evenly; empty
// when the texts do not fit in `inner` columns.
std::vector<Text> grid(const std::vector<std::vector<Text>>& rows, size_t inner) {
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (size_t j = 0; j < row.size(); ++j) widths[j] = std::max(widths[j], row[j].size());
  }
  size_t used = 1;  // the space after the left border
  for (size_t w : widths) used += w;
  const size_t columns = widths.size();
  if (columns == 0 || used + (columns - 1) > inner) return {};
  const size_t gap = (inner - used) / columns;
  std::vector<Text> lines;
  for (const auto& row : rows) {
    Text line = " ";
    for (size_t j = 0; j < row.size(); ++j) {
      if (j > 0) line.append(std::max<size_t>(gap, 1), ' ');
      line += padded(row[j], widths[j]);
    }
    lines.push_back(padded(line, inner));
  }
  return lines;
}

std::vector<const ControlLayout*> radios_in_screen_order() {
  std::vector<const ControlLayout*> radios;
  for (const auto& row : layout_rows()) {
    for (const ControlLayout* l : row) {
      if (l->kind == ControlKind::radio_button) radios.push_back(l);
    }
  }
  return radios;
}

}  // namespace

ConsoleWindowView capture_window_view() {
  ConsoleWindowView view;
  for (size_t i = 0; i < CONTROL_COUNT; ++i) {
    const Control id = ALL_CONTROLS[i];
    view.controls[i] = {id == Control::label1 ? Text() : control_caption(id), control_enabled(id),
                        control_checked(id)};
  }
  return view;
}

char console_key_for(Control id) {
  switch (id) {
    case Control::startservice: return 's';
    case Control::about: return 'a';
    case Control::exit: return 'q';
    default: break;
  }
  static const std::vector<const ControlLayout*> radios = radios_in_screen_order();
  for (size_t i = 0; i < radios.size(); ++i) {
    if (radios[i]->id == id) return static_cast<char>('1' + i);
  }
  return 0;
}

bool console_control_for_key(char key, Control& id) {
  // Lower case only: the final bytes of arrow keys are capitals.
  for (Control c : ALL_CONTROLS) {
    if (console_key_for(c) != 0 && console_key_for(c) == key) {
      id = c;
      return true;
    }
  }
  return false;
}

std::vector<Text> render_window(const ConsoleWindowView& view, int width) {
  const size_t frame = static_cast<size_t>(std::clamp(width, 12, CONSOLE_FRAME_WIDTH));
  const size_t inner = frame - 2;
  const auto rows = layout_rows();
  auto texts = [&](bool compact) {
    std::vector<std::vector<Text>> out;
    for (const auto& row : rows) {
      std::vector<Text> r;
      for (const ControlLayout* l : row) r.push_back(control_text(*l, view.controls[control_index(l->id)], compact));
      out.push_back(r);
    }
    return out;
  };
  std::vector<Text> body = grid(texts(false), inner);
  if (body.empty()) body = grid(texts(true), inner);
  if (body.empty()) {
    // Too narrow for a row: one control a line, cut to fit.
    for (const auto& row : texts(true)) {
      for (const Text& t : row) {
        Text line = " ";
        line += cut_to(t, inner - 1);
        body.push_back(padded(line, inner));
      }
    }
  }
  std::vector<Text> lines;
  Text top = Text("+- ") + shown_text(MAIN_WINDOW_CAPTION) + " ";
  if (top.size() + 1 > frame) top = "+";
  top.append(frame - 1 - top.size(), '-');
  lines.push_back(top + "+");
  for (const Text& b : body) lines.push_back("|" + b + "|");
  Text bottom(inner + 2, '-');
  bottom.front() = '+';
  bottom.back() = '+';
  lines.push_back(bottom);
  return lines;
}

Text grouped_number(unsigned long long value) {
  const Text digits = int_to_text(static_cast<int64_t>(value));
  Text out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

Text render_status(const ConsoleStatus& s, int columns) {
  const Text where = s.address + ":" + int_to_text(s.port);
  const Text counts = s.serving ? Text(DOT) + grouped_number(s.redirected) + " redirected" + DOT +
                                      grouped_number(s.passed_through) + " passed through"
                                : Text();
  const Text hosts = Text(DOT) + "hosts " + s.hosts_path;
  const Text tail = (s.fastest.empty() ? Text() : Text(DOT) + "fastest " + s.fastest) + DOT + s.glyph;
  std::vector<Text> forms;
  if (!s.profile) {
    const Text what = s.serving ? "serving, no provider picked, on " + where : Text("no provider picked: press 1-6");
    forms = {what + hosts + counts + tail, what + counts + tail};
  } else {
    const Text route = s.profile->caption + " " + ARROW + " " + s.profile->target_host;
    if (s.serving) {
      forms = {"serving " + route + " on " + where + hosts + counts + tail,
               "serving " + route + " on " + where + counts + tail, "serving " + s.profile->caption + counts + tail};
    } else {
      forms = {"ready: " + route + DOT + "s starts it on " + where + hosts + tail,
               "ready: " + route + DOT + "s starts it" + tail, "ready: " + s.profile->caption + tail};
    }
  }
  // The shorter forms drop what matters least first; the counts and the
  // glyph stay longest.
  if (s.serving) {
    forms.push_back(counts.substr(Text(DOT).size()) + tail);
    forms.push_back(grouped_number(s.redirected) + " redirected" + DOT + grouped_number(s.passed_through) +
                    " passed" + tail);
  }
  if (columns <= 0) return forms.front();
  for (const Text& f : forms) {
    if (display_width(terminal_text(f)) <= columns) return f;
  }
  return forms.back();
}
