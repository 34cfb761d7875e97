// The skin file the editor's "Generate kl2" writes: the skin elements of a
// launcher script under a "drovan" root, so a script author can paste them
// into a script's ui element.
//
//   <?xml version='1.0' encoding='UTF-8'?>
//   <drovan>
//   	<background>NAME</background>
//   	<box>PERCENT</box>
//   	<font>
//   		<push h=".." w=".." ... name=".." color=".." />   (then inform, other)
//   	</font>
//   	<buttons>
//   		<button text="NAME" width="60" height="23">
//   		</button>                                         (one per name)
//   	</buttons>
//   </drovan>
//
// Names (background, face names, button names) have the characters XML
// reserves written as entities, so any name reads back as written.
#pragma once

#include <string>
#include <vector>

#include "klui/FontRecord.h"

namespace klui {

struct SkinEditorState {
    std::string backgroundField;    // a path; only its part after the last backslash is written
    std::string transparencyField;  // empty before the track bar moved: written as 0
    FontRecord push = FontRecord::Default();
    FontRecord inform = FontRecord::Default();
    FontRecord other = FontRecord::Default();
    std::vector<std::string> buttons;
};

// &, <, >, " and ' as entities.
std::string EscapeXml(const std::string& text);

std::string SkinFileText(const SkinEditorState& state);
// Writes the text to `path`; false (nothing written) when it cannot be made.
bool WriteSkinFile(const std::string& path, const SkinEditorState& state);

}  // namespace klui
