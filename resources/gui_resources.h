#pragma once

namespace korvane {

/// Keeps the compiled-in collection "korvane_gui" (fonts, pictures, style sheet, translations) in
/// the program: call it once from main (and from each test that reads those paths). The collection
/// is a static library, and without a reference the linker would drop it; once linked, it is
/// registered before main runs and unregistered at exit. Further calls change nothing.
void initGuiResources();

} // namespace korvane
