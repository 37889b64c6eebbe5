#include "template_cut.h"

bool make_template_from_component_at(int, int, BCGrid*, TemplateHost&) { return false; }
