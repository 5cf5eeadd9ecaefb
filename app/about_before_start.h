// About before Start: the provider check, shown as the platform shows it.
// Windows opens the provider dialog (its rows fill in as the check goes, and
// its select button checks the radio it recommends); the native front end
// shows the check's lines in a box when it is done. Window thread.
#pragma once

void about_before_start();
