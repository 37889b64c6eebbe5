// The interactive program's side of the matching run and of the template cut:
// progress through the linked counters and the control window's procedures,
// nested event processing, cancel through save_cancel and quit.
#ifndef ORVISK_APP_TEMPLATE_HOSTS_H
#define ORVISK_APP_TEMPLATE_HOSTS_H

// Cuts the kept object under data sample (x, y) out as a template file named
// through the control window, and loads it. True when that worked.
bool make_template_from_component_at(int x, int y);

#endif
