// Every request this program sends to the app's control socket, and the result
// members it reads back. Callers name methods and members through these constants
// only, so this file is the one list of what we rely on from the app.
//
// A result is a JSON object whose members are read by name; a missing member, or
// one of another JSON kind than expected, counts as absent. An answer whose "ok" is
// not the JSON value true is an error of the request.
#pragma once

#include <string_view>

namespace yorbe::appMethod {

// v1 command lines: the first word, optionally followed by flag values. The reply
// text is printed as received.
inline constexpr std::string_view v1Ping = "ping";
inline constexpr std::string_view v1NewWindow = "new_window";
inline constexpr std::string_view v1CurrentWindow = "current_window";
inline constexpr std::string_view v1CloseWindow = "close_window";
inline constexpr std::string_view v1FocusWindow = "focus_window";
inline constexpr std::string_view v1ListWindows = "list_windows";

// v2 methods. Parameters are JSON strings unless the caller says otherwise.

// Result: `focused`, an object with workspace_id, workspace_ref, window_id,
// window_ref, pane_id, pane_ref, pane_uuid, surface_id, surface_ref.
inline constexpr std::string_view systemIdentify = "system.identify";
// Result printed only.
inline constexpr std::string_view systemCapabilities = "system.capabilities";

// Result: `workspaces`, objects with id, ref, index, title, pane_count, active,
// focused, selected and the path members below.
inline constexpr std::string_view workspaceList = "workspace.list";
// Result: workspace_id, workspace_ref.
inline constexpr std::string_view workspaceCurrent = "workspace.current";
// Result: workspace_id.
inline constexpr std::string_view workspaceLast = "workspace.last";
// Result: workspace_id.
inline constexpr std::string_view workspaceCreate = "workspace.create";
// Success only.
inline constexpr std::string_view workspaceRename = "workspace.rename";
inline constexpr std::string_view workspaceSelect = "workspace.select";
inline constexpr std::string_view workspaceClose = "workspace.close";
inline constexpr std::string_view workspaceEqualizeSplits = "workspace.equalize_splits";

// Result: `panes`, objects with id, ref, index, focused, columns, rows,
// cell_width_px, cell_height_px, pixel_frame (x, y); container_frame (width, height).
inline constexpr std::string_view paneList = "pane.list";
// Result: `surfaces`, objects with id, selected.
inline constexpr std::string_view paneSurfaces = "pane.surfaces";
// Success only.
inline constexpr std::string_view paneCreate = "pane.create";
inline constexpr std::string_view paneFocus = "pane.focus";
inline constexpr std::string_view paneLast = "pane.last";
inline constexpr std::string_view paneResize = "pane.resize";

// Result: `surfaces`, objects with id, ref, index, focused, title and the path members.
inline constexpr std::string_view surfaceList = "surface.list";
// Result: surface_id, pane_id, pane_ref.
inline constexpr std::string_view surfaceCurrent = "surface.current";
// Result: surface_id, pane_id.
inline constexpr std::string_view surfaceSplit = "surface.split";
// Result: text.
inline constexpr std::string_view surfaceReadText = "surface.read_text";
// Success only.
inline constexpr std::string_view surfaceCreate = "surface.create";
inline constexpr std::string_view surfaceFocus = "surface.focus";
inline constexpr std::string_view surfaceClose = "surface.close";
inline constexpr std::string_view surfaceSendText = "surface.send_text";
inline constexpr std::string_view surfaceSendKey = "surface.send_key";
inline constexpr std::string_view surfaceRefresh = "surface.refresh";
inline constexpr std::string_view notificationCreate = "notification.create";

// The built-in browser; results printed only.
inline constexpr std::string_view browserOpenSplit = "browser.open_split";
inline constexpr std::string_view browserNavigate = "browser.navigate";
inline constexpr std::string_view browserBack = "browser.back";
inline constexpr std::string_view browserForward = "browser.forward";
inline constexpr std::string_view browserReload = "browser.reload";
inline constexpr std::string_view browserURLGet = "browser.url.get";
inline constexpr std::string_view browserSnapshot = "browser.snapshot";
inline constexpr std::string_view browserEval = "browser.eval";
inline constexpr std::string_view browserWait = "browser.wait";
inline constexpr std::string_view browserClick = "browser.click";
inline constexpr std::string_view browserDblclick = "browser.dblclick";
inline constexpr std::string_view browserHover = "browser.hover";
inline constexpr std::string_view browserFocus = "browser.focus";
inline constexpr std::string_view browserCheck = "browser.check";
inline constexpr std::string_view browserUncheck = "browser.uncheck";
inline constexpr std::string_view browserType = "browser.type";
inline constexpr std::string_view browserFill = "browser.fill";
inline constexpr std::string_view browserPress = "browser.press";
inline constexpr std::string_view browserKeydown = "browser.keydown";
inline constexpr std::string_view browserKeyup = "browser.keyup";
inline constexpr std::string_view browserSelect = "browser.select";
inline constexpr std::string_view browserScreenshot = "browser.screenshot";

}  // namespace yorbe::appMethod

namespace yorbe::appMember {

// Result members read by name.
inline constexpr std::string_view focused = "focused";
inline constexpr std::string_view workspaces = "workspaces";
inline constexpr std::string_view panes = "panes";
inline constexpr std::string_view surfaces = "surfaces";
inline constexpr std::string_view text = "text";

inline constexpr std::string_view id = "id";
inline constexpr std::string_view ref = "ref";
inline constexpr std::string_view index = "index";
inline constexpr std::string_view title = "title";
inline constexpr std::string_view paneCount = "pane_count";
inline constexpr std::string_view active = "active";
inline constexpr std::string_view isFocused = "focused";
inline constexpr std::string_view selected = "selected";
inline constexpr std::string_view columns = "columns";
inline constexpr std::string_view rows = "rows";
inline constexpr std::string_view cellWidthPx = "cell_width_px";
inline constexpr std::string_view cellHeightPx = "cell_height_px";
inline constexpr std::string_view pixelFrame = "pixel_frame";
inline constexpr std::string_view containerFrame = "container_frame";
inline constexpr std::string_view x = "x";
inline constexpr std::string_view y = "y";
inline constexpr std::string_view width = "width";
inline constexpr std::string_view height = "height";

inline constexpr std::string_view workspaceID = "workspace_id";
inline constexpr std::string_view workspaceRef = "workspace_ref";
inline constexpr std::string_view windowID = "window_id";
inline constexpr std::string_view windowRef = "window_ref";
inline constexpr std::string_view paneID = "pane_id";
inline constexpr std::string_view paneRef = "pane_ref";
inline constexpr std::string_view paneUUID = "pane_uuid";
inline constexpr std::string_view surfaceID = "surface_id";
inline constexpr std::string_view surfaceRef = "surface_ref";

// Path members of workspace and surface objects, in the order they are tried; the
// last one is `cwd` inside a `resume_binding` object.
inline constexpr std::string_view pathMembers[] = {"pane_current_path", "current_directory",
                                                   "requested_working_directory", "working_directory", "cwd"};
inline constexpr std::string_view resumeBinding = "resume_binding";
inline constexpr std::string_view resumeBindingCwd = "cwd";

}  // namespace yorbe::appMember
