#include "app/console_render.h"

#include <algorithm>
#include <map>

namespace {

// The window is 296 pixels wide inside; five pixels to a column keeps the
// rows about as wide as a terminal's default and the controls in order.
constexpr int PIXELS_PER_COLUMN = 5;
constexpr int INNER_WIDTH = 296 / PIXELS_PER_COLUMN + 1;

size_t index_of(Control id) {
  for (size_t i = 0; i < CONTROL_COUNT; ++i) {
    if (ALL_CONTROLS[i] == id) return i;
  }
  return 0;
}

// "[s 启动重定向]", "3 (*) 白山云"; a disabled control shows '-' for its key.
Text control_text(const ControlLayout& layout, const ConsoleControlView& v) {
  const char key = console_key_for(layout.id);
  const Text hint(1, v.enabled ? key : '-');
  if (layout.kind == ControlKind::push_button) return "[" + hint + " " + v.caption + "]";
  return hint + (v.checked ? " (*) " : " ( ) ") + v.caption;
}

Text framed(const Text& inside) {
  Text line = "|" + inside;
  if (inside.size() < static_cast<size_t>(INNER_WIDTH)) line.append(INNER_WIDTH - inside.size(), ' ');
  return line + "|";
}

}  // namespace

ConsoleWindowView capture_window_view() {
  ConsoleWindowView view;
  for (size_t i = 0; i < CONTROL_COUNT; ++i) {
    const Control id = ALL_CONTROLS[i];
    view.controls[i] = {control_caption(id), control_enabled(id), control_checked(id)};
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
  for (size_t i = 0; i < RADIO_CONTROLS.size(); ++i) {
    if (RADIO_CONTROLS[i] == id) return static_cast<char>('1' + i);
  }
  return 0;
}

bool console_control_for_key(char key, Control& id) {
  if (key >= 'A' && key <= 'Z') key = static_cast<char>(key - 'A' + 'a');
  for (Control c : ALL_CONTROLS) {
    if (console_key_for(c) != 0 && console_key_for(c) == key) {
      id = c;
      return true;
    }
  }
  return false;
}

std::vector<Text> render_window(const ConsoleWindowView& view) {
  // Rows by the controls' top edge, each row left to right.
  std::map<int, std::vector<const ControlLayout*>> rows;
  for (const ControlLayout& l : control_layouts()) {
    if (!l.child_of_group || l.kind == ControlKind::label) continue;
    rows[l.top].push_back(&l);
  }
  std::vector<Text> lines;
  Text top = Text("+- ") + MAIN_WINDOW_CAPTION + " ";
  top.append(static_cast<size_t>(std::max(0, INNER_WIDTH + 1 - static_cast<int>(top.size()))), '-');
  lines.push_back(top + "+");
  for (auto& [y, row] : rows) {
    std::sort(row.begin(), row.end(), [](auto* a, auto* b) { return a->left < b->left; });
    Text line = " ";
    for (const ControlLayout* l : row) {
      size_t column = static_cast<size_t>(l->left / PIXELS_PER_COLUMN) + 1;
      // A caption too wide for its place pushes the next control along
      // rather than overwriting it.
      if (line.size() > 1 && column < line.size() + 1) column = line.size() + 1;
      if (line.size() < column) line.append(column - line.size(), ' ');
      line += control_text(*l, view.controls[index_of(l->id)]);
    }
    lines.push_back(framed(line));
  }
  Text bottom = "+";
  bottom.append(INNER_WIDTH, '-');
  lines.push_back(bottom + "+");
  return lines;
}

Text render_status(const Text& glyph, unsigned long long answered) {
  return glyph + "  answered: " + int_to_text(static_cast<int64_t>(answered));
}
