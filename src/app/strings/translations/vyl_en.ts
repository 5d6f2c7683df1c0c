<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_GB">
<context>
    <name></name>
    <message id="Vyl for Vovuru">
        <source>Vyl for Vovuru</source>
        <translation>Vyl for Vovuru</translation>
    </message>
    <message id="settings_title">
        <source>Settings</source>
        <translation>Settings</translation>
    </message>
    <message id="settings_scan_schedule_subtitle">
        <source>Scan</source>
        <translation>Scan</translation>
    </message>
    <message id="settings_scan_schedule">
        <source>Scheduled scan</source>
        <translation>Scheduled scan</translation>
    </message>
    <message id="settings_bases_update_subtitle">
        <source>Anti-virus bases</source>
        <translation>Anti-virus bases</translation>
    </message>
    <message id="settings_bases_update_source">
        <source>Update source</source>
        <translation>Update source</translation>
    </message>
    <message id="settings_bases_update_schedule">
        <source>Scheduled update</source>
        <translation>Scheduled update</translation>
    </message>
    <message id="main_screen_success">
        <source>No problems found</source>
        <translation>No problems found</translation>
    </message>
    <message id="main_screen_status_text_initialization">
        <source>Starting…</source>
        <translation>Starting…</translation>
    </message>
    <message id="main_screen_status_scan_finished">
        <source>Scan finished</source>
        <translation>Scan finished</translation>
    </message>
    <message id="main_screen_status_scan_failed">
        <source>Scan failed</source>
        <translation>Scan failed</translation>
    </message>
    <message id="main_screen_status_scan_warning">
        <source>Scan finished with warnings</source>
        <translation>Scan finished with warnings</translation>
    </message>
    <message id="main_screen_status_scan_stopped">
        <source>Scan stopped</source>
        <translation>Scan stopped</translation>
    </message>
    <message id="main_screen_status_scan_in_progress">
        <source>Scanning…</source>
        <translation>Scanning…</translation>
    </message>
    <message id="main_screen_status_no_threats_found">
        <source>No threats found</source>
        <translation>No threats found</translation>
    </message>
    <message id="main_screen_status_threats_deleted">
        <source>Threats found and deleted</source>
        <translation>Threats found and deleted</translation>
    </message>
    <message id="main_screen_status_details_files_checked_count">
        <source>Files checked: %1</source>
        <translation>Files checked: %1</translation>
    </message>
    <message id="main_screen_status_details_files_checked_and_deleted_count">
        <source>Files checked: %1, deleted: %2</source>
        <translation>Files checked: %1, deleted: %2</translation>
    </message>
    <message id="main_screen_status_details_date_and_time_of_scan">
        <source>dd.MM.yyyy hh:mm</source>
        <translation>dd.MM.yyyy hh:mm</translation>
    </message>
    <message id="main_screen_status_details">
        <source>Details</source>
        <translation>Details</translation>
    </message>
    <message id="main_screen_status_update_finished">
        <source>Update finished</source>
        <translation>Update finished</translation>
    </message>
    <message id="main_screen_status_update_failed">
        <source>Update failed</source>
        <translation>Update failed</translation>
    </message>
    <message id="main_screen_status_update_warning">
        <source>Update finished with warnings</source>
        <translation>Update finished with warnings</translation>
    </message>
    <message id="main_screen_status_update_stopped">
        <source>Update stopped</source>
        <translation>Update stopped</translation>
    </message>
    <message id="main_screen_status_update_bases_updated">
        <source>Anti-virus bases are up to date</source>
        <translation>Anti-virus bases are up to date</translation>
    </message>
    <message id="main_screen_status_update_bases_update_failed">
        <source>Anti-virus bases were not updated</source>
        <translation>Anti-virus bases were not updated</translation>
    </message>
    <message id="main_screen_scan_button_text_idle">
        <source>Scan</source>
        <translation>Scan</translation>
    </message>
    <message id="main_screen_update_button_text_idle">
        <source>Update</source>
        <translation>Update</translation>
    </message>
    <message id="main_screen_event_log_button">
        <source>Journal</source>
        <translation>Journal</translation>
    </message>
    <message id="main_screen_settings_button">
        <source>Settings</source>
        <translation>Settings</translation>
    </message>
    <message id="main_screen_update_button_text_in_progress">
        <source>Stop update</source>
        <translation>Stop update</translation>
    </message>
    <message id="main_screen_scan_button_text_in_progress">
        <source>Stop scan</source>
        <translation>Stop scan</translation>
    </message>
    <message id="journal_title">
        <source>Journal</source>
        <translation>Journal</translation>
    </message>
    <message id="journal_subtitle">
        <source>Events</source>
        <translation>Events</translation>
    </message>
    <message id="journal_sourted_by">
        <source>Sorted by date</source>
        <translation>Sorted by date</translation>
    </message>
    <message id="settings_auth_continue">
        <source>Continue</source>
        <translation>Continue</translation>
    </message>
    <message id="settings_auth_go_back">
        <source>Back</source>
        <translation>Back</translation>
    </message>
    <message id="settings_auth_info_text">
        <source>Enter the administrator password to continue.</source>
        <translation>Enter the administrator password to continue.</translation>
    </message>
    <message id="settings_auth_password_field_label">
        <source>Password</source>
        <translation>Password</translation>
    </message>
    <message id="settings_scan_schedule_header">
        <source>Scheduled scan</source>
        <translation>Scheduled scan</translation>
    </message>
    <message id="update_schedule_header">
        <source>Scheduled update</source>
        <translation>Scheduled update</translation>
    </message>
    <message id="update_source_header">
        <source>Update source</source>
        <translation>Update source</translation>
    </message>
    <message id="settings_custom_update_source_confirm">
        <source>Save</source>
        <translation>Save</translation>
    </message>
    <message id="settings_custom_update_source_go_back">
        <source>Back</source>
        <translation>Back</translation>
    </message>
    <message id="settings_custom_update_source_description">
        <source>Address of the server to download anti-virus bases from.</source>
        <translation>Address of the server to download anti-virus bases from.</translation>
    </message>
    <message id="settings_custom_update_source_example">
        <source>For example: https://updates.example.org/bases</source>
        <translation>For example: https://updates.example.org/bases</translation>
    </message>
    <message id="settings_custom_update_source_hint_valid_input">
        <source>The address is valid</source>
        <translation>The address is valid</translation>
    </message>
    <message id="settings_custom_update_source_hint_invalid_input">
        <source>Enter an address starting with http://, https:// or ftp://</source>
        <translation>Enter an address starting with http://, https:// or ftp://</translation>
    </message>
    <message id="settings_custom_update_source_problem_scheme">
        <source>Updates cannot be fetched from this kind of address.</source>
        <translation>Updates cannot be fetched from this kind of address.</translation>
    </message>
    <message id="settings_custom_update_source_problem_no_host">
        <source>The address names no server.</source>
        <translation>The address names no server.</translation>
    </message>
    <message id="settings_custom_update_source_problem_not_an_address">
        <source>This is not an address.</source>
        <translation>This is not an address.</translation>
    </message>
    <message id="settings_custom_update_source_problem_host">
        <source>The server name may hold only Latin letters, digits, “-”, “_” and “.”; write a name in other letters in its “xn--” form.</source>
        <translation>The server name may hold only Latin letters, digits, “-”, “_” and “.”; write a name in other letters in its “xn--” form.</translation>
    </message>
    <message id="settings_custom_update_source_problem_space">
        <source>An address cannot contain spaces or line breaks.</source>
        <translation>An address cannot contain spaces or line breaks.</translation>
    </message>
    <message id="settings_custom_update_source_problem_invisible">
        <source>An address cannot contain invisible or control characters.</source>
        <translation>An address cannot contain invisible or control characters.</translation>
    </message>
    <message id="settings_custom_update_source_problem_port">
        <source>The port must be a number from 1 to 65535.</source>
        <translation>The port must be a number from 1 to 65535.</translation>
    </message>
    <message id="settings_custom_update_source_problem_query">
        <source>The server would not be asked for the part from “?” on (a query): enter the address without it.</source>
        <translation>The server would not be asked for the part from “?” on (a query): enter the address without it.</translation>
    </message>
    <message id="settings_custom_update_source_problem_fragment">
        <source>The server would not be asked for the part from “#” on (a fragment): enter the address without it.</source>
        <translation>The server would not be asked for the part from “#” on (a fragment): enter the address without it.</translation>
    </message>
    <message id="settings_custom_update_source_problem_user_not_ascii">
        <source>The user name and password may hold only ASCII characters; write others as %-escapes (“ü” as %C3%BC).</source>
        <translation>The user name and password may hold only ASCII characters; write others as %-escapes (“ü” as %C3%BC).</translation>
    </message>
    <message id="settings_custom_update_source_problem_user_control">
        <source>The user name or password holds an escaped control character (%00 to %1F, or %7F), which cannot be sent.</source>
        <translation>The user name or password holds an escaped control character (%00 to %1F, or %7F), which cannot be sent.</translation>
    </message>
    <message id="settings_custom_update_source_problem_user_at">
        <source>An address can hold only one “@”: write an “@” in the user name or password as %40.</source>
        <translation>An address can hold only one “@”: write an “@” in the user name or password as %40.</translation>
    </message>
    <message id="settings_custom_update_source_problem_user_colon">
        <source>A user name cannot hold a colon (%3A): the server would read what follows it as the password.</source>
        <translation>A user name cannot hold a colon (%3A): the server would read what follows it as the password.</translation>
    </message>
    <message id="settings_custom_update_source_problem_user_not_utf8">
        <source>The user name and password are sent as UTF-8 text: write a character beyond ASCII as the %-escapes of its UTF-8 bytes (“ä” as %C3%A4, not %E4).</source>
        <translation>The user name and password are sent as UTF-8 text: write a character beyond ASCII as the %-escapes of its UTF-8 bytes (“ä” as %C3%A4, not %E4).</translation>
    </message>
    <message id="settings_custom_update_source_problem_user_delimiter">
        <source>Write “/”, “?” and “#” in the user name or password as %2F, %3F and %23: unescaped, they would end the user information. (An “@” in a folder name is written %40.)</source>
        <translation>Write “/”, “?” and “#” in the user name or password as %2F, %3F and %23: unescaped, they would end the user information. (An “@” in a folder name is written %40.)</translation>
    </message>
    <message id="settings_custom_update_source_problem_user_no_user">
        <source>A password or an “@” needs a user name before it: write user:password@ or user@, or leave the user information out.</source>
        <translation>A password or an “@” needs a user name before it: write user:password@ or user@, or leave the user information out.</translation>
    </message>
    <message id="settings_custom_update_source_problem_escape">
        <source>A “%” must begin a %-escape of two hex digits: write a “%” itself as %25.</source>
        <translation>A “%” must begin a %-escape of two hex digits: write a “%” itself as %25.</translation>
    </message>
    <message id="settings_custom_update_source_problem_backslash">
        <source>An address cannot contain “\”: separate folders with “/”.</source>
        <translation>An address cannot contain “\”: separate folders with “/”.</translation>
    </message>
    <message id="settings_custom_update_source_problem_ftp_slash">
        <source>A folder or file name in an FTP address cannot hold “/” (%2F): the server would read it as two names. Separate folders with “/”.</source>
        <translation>A folder or file name in an FTP address cannot hold “/” (%2F): the server would read it as two names. Separate folders with “/”.</translation>
    </message>
    <message id="settings_custom_update_source_problem_ftp_control">
        <source>An FTP address cannot hold the %-escape of a control character (%00 to %1F, %7F): it would end or split the command sent to the server.</source>
        <translation>An FTP address cannot hold the %-escape of a control character (%00 to %1F, %7F): it would end or split the command sent to the server.</translation>
    </message>
    <message id="settings_custom_update_source_problem_password_masked">
        <source>Type the password again: the saved one goes only to the user name and server it was saved for.</source>
        <translation>Type the password again: the saved one goes only to the user name and server it was saved for.</translation>
    </message>
    <message id="settings_custom_update_source_saved">
        <source>Saved: updates will come from %1</source>
        <translation>Saved: updates will come from %1</translation>
    </message>
    <message id="wizard_about_password_continue">
        <source>Continue</source>
        <translation>Continue</translation>
    </message>
    <message id="wizard_about_password_title">
        <source>Administrator password</source>
        <translation>Administrator password</translation>
    </message>
    <message id="wizard_about_password_part_1">
        <source>The administrator password guards the settings and the journal.</source>
        <translation>The administrator password guards the settings and the journal.</translation>
    </message>
    <message id="wizard_about_password_part_2">
        <source>Choose a password that other users of the device do not know.</source>
        <translation>Choose a password that other users of the device do not know.</translation>
    </message>
    <message id="wizard_about_password_part_3">
        <source>After 10 wrong entries the password cannot be entered for 10 minutes.</source>
        <translation>After 10 wrong entries the password cannot be entered for 10 minutes.</translation>
    </message>
    <message id="wizard_eula_accept">
        <source>Accept</source>
        <translation>Accept</translation>
    </message>
    <message id="wizard_eula_go_back">
        <source>Go back</source>
        <translation>Go back</translation>
    </message>
    <message id="wizard_password_title">
        <source>Set a password</source>
        <translation>Set a password</translation>
    </message>
    <message id="wizard_password_info">
        <source>The password must contain:</source>
        <translation>The password must contain:</translation>
    </message>
    <message id="wizard_password_hint">
        <source>Password</source>
        <translation>Password</translation>
    </message>
    <message id="wizard_password_at_least_8">
        <source>8 to 32 characters</source>
        <translation>8 to 32 characters</translation>
    </message>
    <message id="wizard_password_upper_case_and_lower_case">
        <source>upper-case and lower-case letters</source>
        <translation>upper-case and lower-case letters</translation>
    </message>
    <message id="wizard_password_digits">
        <source>digits</source>
        <translation>digits</translation>
    </message>
    <message id="wizard_password_symbols">
        <source>symbols !@#$%^&amp;*()_+-=</source>
        <translation>symbols !@#$%^&amp;*()_+-=</translation>
    </message>
    <message id="wizard_password_reapeat_password">
        <source>Repeat the password</source>
        <translation>Repeat the password</translation>
    </message>
    <message id="wizard_password_passwords_dont_match">
        <source>The passwords do not match</source>
        <translation>The passwords do not match</translation>
    </message>
    <message id="wizard_welcome_cancel">
        <source>Cancel</source>
        <translation>Cancel</translation>
    </message>
    <message id="wizard_welcome_continue">
        <source>Continue</source>
        <translation>Continue</translation>
    </message>
    <message id="wizard_welcome_title">
        <source>Welcome</source>
        <translation>Welcome</translation>
    </message>
    <message id="wizard_welcome_subtitle">
        <source>Vyl protects this device against malicious programs.</source>
        <translation>Vyl protects this device against malicious programs.</translation>
    </message>
    <message id="wizard_finished_title">
        <source>All set</source>
        <translation>All set</translation>
    </message>
    <message id="wizard_finished_subtitle">
        <source>Set-up is complete. Run a first full scan from the main page to check the device.</source>
        <translation>Set-up is complete. Run a first full scan from the main page to check the device.</translation>
    </message>
    <message id="settings_update_source_quorvanta">
        <source>Quorvanta servers</source>
        <translation>Quorvanta servers</translation>
    </message>
    <message id="settings_update_source_custom">
        <source>Custom source</source>
        <translation>Custom source</translation>
    </message>
    <message id="application_version">
        <source>Version %1</source>
        <translation>Version %1</translation>
    </message>
    <message id="last_scan_delayed_issue">
        <source>The last scheduled scan was delayed</source>
        <translation>The last scheduled scan was delayed</translation>
    </message>
    <message id="first_scan_required_issue">
        <source>Run a full scan of the device</source>
        <translation>Run a full scan of the device</translation>
    </message>
    <message id="bases_corrupted_issue">
        <source>The anti-virus bases are damaged: update them</source>
        <translation>The anti-virus bases are damaged: update them</translation>
    </message>
    <message id="bases_too_old_issue">
        <source>The anti-virus bases are out of date</source>
        <translation>The anti-virus bases are out of date</translation>
    </message>
    <message id="main_screen_warning_status_details_update_finished">
        <source>The device may not be fully protected</source>
        <translation>The device may not be fully protected</translation>
    </message>
    <message id="password_validator_status_text_lockdown">
        <source>Too many wrong entries. Try again in </source>
        <translation>Too many wrong entries. Try again in </translation>
    </message>
    <message id="password_validator_status_text_ok">
        <source>Enter the password</source>
        <translation>Enter the password</translation>
    </message>
    <message id="journal_event_no_date">
        <source>no date</source>
        <translation>no date</translation>
    </message>
    <message id="main_page_state_init_error">
        <source>Protection could not start</source>
        <translation>Protection could not start</translation>
    </message>
    <message id="main_page_state_updating">
        <source>Updating anti-virus bases…</source>
        <translation>Updating anti-virus bases…</translation>
    </message>
    <message id="main_page_update_in_progress">
        <source>Updating…</source>
        <translation>Updating…</translation>
    </message>
    <message id="main_page_action_queued">
        <source>Queued: starts when the running task ends</source>
        <translation>Queued: starts when the running task ends</translation>
    </message>
    <message id="main_page_bases_date">
        <source>Bases released: %1</source>
        <translation>Bases released: %1</translation>
    </message>
    <message id="password_entry_wrong">
        <source>Wrong password</source>
        <translation>Wrong password</translation>
    </message>
    <message id="journal_filter">
        <source>Filter</source>
        <translation>Filter</translation>
    </message>
    <message id="journal_read_failed">
        <source>Some events could not be read. They are read again shortly.</source>
        <translation>Some events could not be read. They are read again shortly.</translation>
    </message>
    <message id="journal_event_type_0">
        <source>Application started</source>
        <translation>Application started</translation>
    </message>
    <message id="journal_event_type_1">
        <source>Journal started</source>
        <translation>Journal started</translation>
    </message>
    <message id="journal_event_type_2">
        <source>Scan</source>
        <translation>Scan</translation>
    </message>
    <message id="journal_event_type_3">
        <source>Scheduled scan</source>
        <translation>Scheduled scan</translation>
    </message>
    <message id="journal_event_type_4">
        <source>Update</source>
        <translation>Update</translation>
    </message>
    <message id="journal_event_type_5">
        <source>Scheduled update</source>
        <translation>Scheduled update</translation>
    </message>
    <message id="journal_event_type_6">
        <source>Journal stopped</source>
        <translation>Journal stopped</translation>
    </message>
    <message id="journal_event_type_7">
        <source>Application stopped</source>
        <translation>Application stopped</translation>
    </message>
    <message id="journal_event_type_8">
        <source>Threat detected</source>
        <translation>Threat detected</translation>
    </message>
    <message id="journal_event_type_9">
        <source>Service did not start last time</source>
        <translation>Service did not start last time</translation>
    </message>
    <message id="journal_event_type_10">
        <source>Offline too long</source>
        <translation>Offline too long</translation>
    </message>
    <message id="journal_initiator_0">
        <source>by the system</source>
        <translation>by the system</translation>
    </message>
    <message id="journal_initiator_1">
        <source>by the user</source>
        <translation>by the user</translation>
    </message>
    <message id="journal_initiator_2">
        <source>by schedule</source>
        <translation>by schedule</translation>
    </message>
    <message id="journal_outcome_success">
        <source>succeeded</source>
        <translation>succeeded</translation>
    </message>
    <message id="journal_outcome_failure">
        <source>failed</source>
        <translation>failed</translation>
    </message>
    <message id="journal_outcome_stopped">
        <source>stopped</source>
        <translation>stopped</translation>
    </message>
    <message id="journal_outcome_threat_deleted">
        <source>threat deleted</source>
        <translation>threat deleted</translation>
    </message>
    <message id="journal_outcome_interrupted">
        <source>interrupted</source>
        <translation>interrupted</translation>
    </message>
    <message id="journal_outcome_ended_abnormally">
        <source>abnormal end</source>
        <translation>abnormal end</translation>
    </message>
    <message id="journal_outcome_threat_not_deleted">
        <source>threat not deleted</source>
        <translation>threat not deleted</translation>
    </message>
    <message id="journal_details_initiator">
        <source>Started</source>
        <translation>Started</translation>
    </message>
    <message id="journal_details_outcome">
        <source>Outcome</source>
        <translation>Outcome</translation>
    </message>
    <message id="journal_details_files_scanned">
        <source>Files scanned</source>
        <translation>Files scanned</translation>
    </message>
    <message id="journal_details_threats_found">
        <source>Threats found</source>
        <translation>Threats found</translation>
    </message>
    <message id="journal_details_scan_time">
        <source>Scan time</source>
        <translation>Scan time</translation>
    </message>
    <message id="journal_details_deleted_files">
        <source>Deleted files</source>
        <translation>Deleted files</translation>
    </message>
    <message id="journal_details_delay_reason">
        <source>Postponed because</source>
        <translation>Postponed because</translation>
    </message>
    <message id="journal_details_battery_level">
        <source>Required battery level</source>
        <translation>Required battery level</translation>
    </message>
    <message id="journal_details_source">
        <source>Update source</source>
        <translation>Update source</translation>
    </message>
    <message id="journal_details_bases_date">
        <source>Bases released</source>
        <translation>Bases released</translation>
    </message>
    <message id="journal_details_failure">
        <source>Failure</source>
        <translation>Failure</translation>
    </message>
    <message id="journal_details_threat">
        <source>Threat</source>
        <translation>Threat</translation>
    </message>
    <message id="journal_details_file">
        <source>File</source>
        <translation>File</translation>
    </message>
    <message id="journal_details_object">
        <source>Object in the archive</source>
        <translation>Object in the archive</translation>
    </message>
    <message id="journal_details_file_size">
        <source>File size, bytes</source>
        <translation>File size, bytes</translation>
    </message>
    <message id="journal_details_categories">
        <source>Categories</source>
        <translation>Categories</translation>
    </message>
    <message id="journal_details_action">
        <source>What was done</source>
        <translation>What was done</translation>
    </message>
    <message id="journal_details_action_deleted">
        <source>The file was deleted</source>
        <translation>The file was deleted</translation>
    </message>
    <message id="journal_details_action_not_deleted">
        <source>The file could not be deleted (error %1); it is still on the device</source>
        <translation>The file could not be deleted (error %1); it is still on the device</translation>
    </message>
    <message id="journal_details_action_link_removed">
        <source>Only the link was removed, not the file it points to</source>
        <translation>Only the link was removed, not the file it points to</translation>
    </message>
    <message id="journal_details_installed_bases_date">
        <source>Bases still installed, released</source>
        <translation>Bases still installed, released</translation>
    </message>
    <message id="journal_details_detected_at">
        <source>Detected</source>
        <translation>Detected</translation>
    </message>
    <message id="journal_details_last_update">
        <source>Last successful update</source>
        <translation>Last successful update</translation>
    </message>
    <message id="schedule_how_often">
        <source>How often</source>
        <translation>How often</translation>
    </message>
    <message id="schedule_never">
        <source>Never</source>
        <translation>Never</translation>
    </message>
    <message id="schedule_hourly">
        <source>Every hour</source>
        <translation>Every hour</translation>
    </message>
    <message id="schedule_every_6_hours">
        <source>Every 6 hours</source>
        <translation>Every 6 hours</translation>
    </message>
    <message id="schedule_every_12_hours">
        <source>Every 12 hours</source>
        <translation>Every 12 hours</translation>
    </message>
    <message id="schedule_daily">
        <source>Every day</source>
        <translation>Every day</translation>
    </message>
    <message id="schedule_weekly">
        <source>Every week</source>
        <translation>Every week</translation>
    </message>
    <message id="schedule_monthly">
        <source>Every month</source>
        <translation>Every month</translation>
    </message>
    <message id="schedule_weekday">
        <source>Day of the week</source>
        <translation>Day of the week</translation>
    </message>
    <message id="weekday_0">
        <source>Monday</source>
        <translation>Monday</translation>
    </message>
    <message id="weekday_1">
        <source>Tuesday</source>
        <translation>Tuesday</translation>
    </message>
    <message id="weekday_2">
        <source>Wednesday</source>
        <translation>Wednesday</translation>
    </message>
    <message id="weekday_3">
        <source>Thursday</source>
        <translation>Thursday</translation>
    </message>
    <message id="weekday_4">
        <source>Friday</source>
        <translation>Friday</translation>
    </message>
    <message id="weekday_5">
        <source>Saturday</source>
        <translation>Saturday</translation>
    </message>
    <message id="weekday_6">
        <source>Sunday</source>
        <translation>Sunday</translation>
    </message>
    <message id="schedule_day_of_month">
        <source>Day of the month</source>
        <translation>Day of the month</translation>
    </message>
    <message id="schedule_local_time">
        <source>Time (local)</source>
        <translation>Time (local)</translation>
    </message>
    <message id="schedule_battery_level">
        <source>Only when the battery is at least 50%</source>
        <translation>Only when the battery is at least 50%</translation>
    </message>
    <message id="schedule_when_charging">
        <source>Only while charging</source>
        <translation>Only while charging</translation>
    </message>
    <message id="main_page_state_scan_stopped">
        <source>Scan stopped: not every file was checked</source>
        <translation>Scan stopped: not every file was checked</translation>
    </message>
    <message id="main_page_state_threat_kept" numerus="yes">
        <source>A threat was found and not deleted</source>
        <translation>
            <numerusform>A threat was found and not deleted</numerusform>
            <numerusform>Threats were found and not deleted</numerusform>
        </translation>
    </message>
    <message id="main_page_state_no_scan_yet">
        <source>No scan has run yet</source>
        <translation>No scan has run yet</translation>
    </message>
    <message id="main_page_state_scan_interrupted">
        <source>Scan interrupted: the service stopped before every file was checked</source>
        <translation>Scan interrupted: the service stopped before every file was checked</translation>
    </message>
    <message id="main_page_status_scan_interrupted">
        <source>Scan interrupted</source>
        <translation>Scan interrupted</translation>
    </message>
    <message id="main_page_status_scan_threats_kept">
        <source>Scan finished: threats kept on the device</source>
        <translation>Scan finished: threats kept on the device</translation>
    </message>
    <message id="main_page_status_details_threats_kept">
        <source>Threats kept on the device: %1</source>
        <translation>Threats kept on the device: %1</translation>
    </message>
    <message id="main_page_status_details_threats_kept_at_least">
        <source>Threats kept on the device: at least %1</source>
        <translation>Threats kept on the device: at least %1</translation>
    </message>
    <message id="main_page_status_details_counts_unknown">
        <source>Files checked: unknown</source>
        <translation>Files checked: unknown</translation>
    </message>
    <message id="main_page_status_details_files_checked_before_interruption">
        <source>Files checked before the interruption: at least %1</source>
        <translation>Files checked before the interruption: at least %1</translation>
    </message>
    <message id="main_page_status_details_files_checked_before_interruption_deleted">
        <source>Files checked before the interruption: at least %1, deleted: at least %2</source>
        <translation>Files checked before the interruption: at least %1, deleted: at least %2</translation>
    </message>
    <message id="main_page_status_details_counts_unknown_deleted_at_least">
        <source>Files checked: unknown, deleted: at least %1</source>
        <translation>Files checked: unknown, deleted: at least %1</translation>
    </message>
    <message id="main_page_status_update_interrupted">
        <source>Update interrupted</source>
        <translation>Update interrupted</translation>
    </message>
    <message id="journal_outcome_threats_kept">
        <source>threats kept on the device</source>
        <translation>threats kept on the device</translation>
    </message>
    <message id="journal_details_kept_files">
        <source>Threats kept on the device</source>
        <translation>Threats kept on the device</translation>
    </message>
    <message id="journal_details_files_left_out">
        <source>The list is cut here: %1 more not shown</source>
        <translation>The list is cut here: %1 more not shown</translation>
    </message>
    <message id="journal_details_link_target">
        <source>The file it points to, kept</source>
        <translation>The file it points to, kept</translation>
    </message>
    <message id="journal_details_count_unknown">
        <source>unknown</source>
        <translation>unknown</translation>
    </message>
    <message id="journal_details_count_at_least">
        <source>at least %1</source>
        <translation>at least %1</translation>
    </message>
    <message id="journal_details_action_not_deleted_reason">
        <source>The file could not be deleted: %1; it is still on the device</source>
        <translation>The file could not be deleted: %1; it is still on the device</translation>
    </message>
    <message id="journal_error_read_only">
        <source>the storage is read-only</source>
        <translation>the storage is read-only</translation>
    </message>
    <message id="journal_error_permission">
        <source>permission denied</source>
        <translation>permission denied</translation>
    </message>
    <message id="journal_error_busy">
        <source>the file is in use</source>
        <translation>the file is in use</translation>
    </message>
    <message id="journal_error_running_program">
        <source>the file is a program that is running</source>
        <translation>the file is a program that is running</translation>
    </message>
    <message id="journal_error_not_found">
        <source>the file was no longer there</source>
        <translation>the file was no longer there</translation>
    </message>
    <message id="journal_error_no_space">
        <source>the storage is full</source>
        <translation>the storage is full</translation>
    </message>
    <message id="journal_error_io">
        <source>the storage could not be read or written (input/output error)</source>
        <translation>the storage could not be read or written (input/output error)</translation>
    </message>
    <message id="journal_error_name_too_long">
        <source>the file's name is too long</source>
        <translation>the file's name is too long</translation>
    </message>
    <message id="journal_error_other">
        <source>system error %1</source>
        <translation>system error %1</translation>
    </message>
    <message id="main_page_state_warning">
        <source>Protection needs your attention</source>
        <translation>Protection needs your attention</translation>
    </message>
    <message id="journal_delay_not_charging">
        <source>The device was not charging</source>
        <translation>The device was not charging</translation>
    </message>
    <message id="journal_delay_low_battery">
        <source>The battery was below the minimum level</source>
        <translation>The battery was below the minimum level</translation>
    </message>
    <message id="service_unavailable">
        <source>The service is unavailable. The application connects again as soon as it is back.</source>
        <translation>The service is unavailable. The application connects again as soon as it is back.</translation>
    </message>
    <message id="main_page_state_unavailable">
        <source>Protection status unknown: the service is unavailable</source>
        <translation>Protection status unknown: the service is unavailable</translation>
    </message>
    <message id="navigation_back">
        <source>Back</source>
        <translation>Back</translation>
    </message>
    <message id="settings_about_subtitle">
        <source>About</source>
        <translation>About</translation>
    </message>
    <message id="settings_third_party_notices">
        <source>Third-party notices</source>
        <translation>Third-party notices</translation>
    </message>
    <message id="settings_uninstall">
        <source>Uninstall</source>
        <translation>Uninstall</translation>
    </message>
    <message id="third_party_notices_title">
        <source>Third-party notices</source>
        <translation>Third-party notices</translation>
    </message>
    <message id="uninstall_title">
        <source>Uninstall</source>
        <translation>Uninstall</translation>
    </message>
    <message id="uninstall_text">
        <source>Uninstalling removes the application, its anti-virus bases, its settings and its journal from the device. The device is then no longer protected.</source>
        <translation>Uninstalling removes the application, its anti-virus bases, its settings and its journal from the device. The device is then no longer protected.</translation>
    </message>
    <message id="uninstall_not_allowed">
        <source>On this device the application is removed by the device administrator.</source>
        <translation>On this device the application is removed by the device administrator.</translation>
    </message>
    <message id="uninstall_button">
        <source>Uninstall the application</source>
        <translation>Uninstall the application</translation>
    </message>
</context>
</TS>
