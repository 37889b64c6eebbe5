// Change callbacks that the settings install. The interactive program defines them; tests of the
// settings define recording versions. All receive null user data.
#ifndef ORVISK_APP_CALLBACKS_H
#define ORVISK_APP_CALLBACKS_H

// Re-runs the whole analysis pipeline and redraws the image windows; both arguments are ignored.
void calculate_all(float value, void* user_data);
// Loads the file at path as a new template (an empty path does nothing).
void load_template_file(const char* path, void* user_data);
// Shows the named template in the preview window ("none" or an unknown name closes it).
void show_template_preview(const char* name, void* user_data);
// Shows frame `value` (from 1, rounded, kept to the movie's frames) of the movie loaded and re-runs
// the pipeline on it; nothing for an image.
void show_frame(float value, void* user_data);
// Runs the matching of every kept object against every template and writes the report to path
// (an empty path does nothing).
void write_matching_report(const char* path, void* user_data);

#endif
