#include "hosts/hosts_editor.h"

#include "common/file_io.h"
#include "common/message_box.h"
#include "common/wait.h"
#include "hosts/hosts_files.h"
#include "hosts/hosts_lines.h"

namespace {

HostsEditorHooks g_hooks;
HostsLineList g_lines;
std::vector<Text> g_lines_view;

const char* const LOAD_FAILED = "载入hosts文件失败!请检查程序是否权限不足/安全软件阻止了该行为!";
const char* const WRITE_FAILED = "Hosts写入失败,请检查是否权限不足/安全软件阻止了该行为!";
const char* const REMOVE_FAILED = "Hosts删除失败,请尝试手动删除,涉及域名:";
const char* const STARTED =
    "Tovrendi启动成功....\r\n\r\n若速度仍然过慢可搭配 [Quellix Hosts Editor] 修改对应的Steam下载CDN的hosts来改善速度";

const ProviderProfile* current_profile() { return g_hooks.selected_profile ? g_hooks.selected_profile() : nullptr; }

void set_start_enabled(bool enabled) {
  if (g_hooks.set_start_enabled) g_hooks.set_start_enabled(enabled);
}

Text remove_failed_text() {
  Text text = REMOVE_FAILED;
  for (const Text& host : host_table()) text += "\r\n" + host;
  return text;
}

}  // namespace

void set_hosts_editor_hooks(HostsEditorHooks hooks) { g_hooks = std::move(hooks); }

HostsEditorSettings& hosts_editor_settings() {
  static HostsEditorSettings settings;
  return settings;
}

void prepare_hosts(int mode) {
  HostsEditorSettings& settings = hosts_editor_settings();
  Text path = hosts_file_path();
  if (!hosts_file_exists(path)) {
    if (!write_whole_file(path, DEFAULT_HOSTS_TEXT)) {
      append_default_hosts_line(path);
      wait_with_messages(settings.create_wait_ms);
    }
  }
  grant_hosts_access();
  wait_with_messages(settings.grant_wait_ms);
  // The wait may have run the exit sequence; the path is built afresh.
  path = hosts_file_path();
  reset_hosts_attributes(path);

  Bytes bytes;
  if (!read_hosts_file(path, bytes)) {
    show_message_box(LOAD_FAILED, "Failure", MSGBOX_ICON_ERROR);
    set_start_enabled(true);
    return;
  }
  g_lines.load(bytes);
  Bytes().swap(bytes);
  rewrite_hosts(mode);
}

void rewrite_hosts(int mode) {
  const std::vector<Text> hosts = hosts_for_rewrite(current_profile(), mode);
  // A line "127.0.0.249 H" left by a run that never cleaned up would send a
  // host the new provider downloads from back to us; mode 0 drops those too.
  std::vector<Text> own_lines;
  if (mode == HOSTS_APPLY) own_lines.assign(host_table().begin(), host_table().end());
  g_lines.remove_host_lines(hosts, own_lines);
  if (mode == HOSTS_APPLY) {
    for (const Text& host : hosts) g_lines.append(loopback_line(host));
  }
  Text path = hosts_file_path();
  reset_hosts_attributes(path);
  // Written from the lines where they lie: a joined copy of a large file
  // would double what the editor holds.
  bool written = write_whole_file(path, g_lines.join_pieces());
  if (written) {
    flush_dns_cache();
    if (mode == HOSTS_APPLY) show_message_box(STARTED, "done!", MSGBOX_OK);
    wait_with_messages(hosts_editor_settings().write_wait_ms);
  } else if (mode == HOSTS_APPLY) {
    show_message_box(WRITE_FAILED, "Error", MSGBOX_ICON_INFORMATION);
    set_start_enabled(false);
  } else {
    show_message_box(remove_failed_text(), "Error", MSGBOX_ICON_INFORMATION);
    set_start_enabled(true);
  }
  g_lines.clear();
}

const std::vector<Text>& hosts_lines() {
  g_lines_view.clear();
  g_lines_view.reserve(g_lines.count());
  for (size_t i = 0; i < g_lines.count(); ++i) g_lines_view.emplace_back(g_lines.at(i));
  return g_lines_view;
}

void clear_hosts_lines() { g_lines.clear(); }

void release_hosts_text() {
  g_lines.release();
  std::vector<Text>().swap(g_lines_view);
}
