#include "core/placeholder_page.h"

namespace veilpane {

const std::string_view kPlaceholderHTML = R"html(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<style>
  html, body { margin: 0; height: 100%; background: transparent; font-family: system-ui, -apple-system, sans-serif; }
  .wrap { height: 100%; display: flex; align-items: center; justify-content: center; }
  .card { background: rgba(19, 19, 18, 0.82); color: #eaeaea; border: 1px solid rgba(200, 255, 90, 0.5);
          border-radius: 16px; padding: 22px 26px; text-align: center; }
  h1 { font-size: 15px; color: #c8ff5a; margin: 0 0 6px; }
  p { font-size: 12px; color: #b9b9b9; margin: 4px 0; }
</style>
</head>
<body>
<div class="wrap"><div class="card"><h1>NATIVE OVERLAY SPIKE</h1><p>OVERLAY_URL not set — placeholder page.</p></div></div>
</body>
</html>
)html";

}  // namespace veilpane
