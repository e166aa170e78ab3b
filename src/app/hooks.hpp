#pragma once
// What the shell asks the app about a web view: new windows, engine downloads, navigation and the
// document title.
#include <string>

#include "app/config.hpp"
#include "shell/app.hpp"

namespace app::window {

shell::NewWindowResponse handle_new_window_request(const shell::AppHandle& app,
                                                   const shell::ShellConfig& shell_config,
                                                   const config::YarlConfig& config,
                                                   bool new_window, const std::string& url,
                                                   const shell::NewWindowFeatures& features);
bool handle_download_event(const shell::AppHandle& app, const shell::Window& window,
                           shell::DownloadEvent& event);
bool allow_navigation(const std::string& url);
void handle_document_title_changed(const shell::Window& window, const std::string& title);

}  // namespace app::window
