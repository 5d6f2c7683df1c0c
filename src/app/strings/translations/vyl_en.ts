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
        <source>Back</source>
        <translation>Back</translation>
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
        <source>The device is protected.</source>
        <translation>The device is protected.</translation>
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
</context>
</TS>
