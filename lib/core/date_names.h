// The C locale's names of weekdays, months and the two halves of the day,
// shared by the date reader and formatter.
#ifndef QV_LIB_CORE_DATE_NAMES_H
#define QV_LIB_CORE_DATE_NAMES_H

struct qv_date_names_t {
  const char *weekdays[7];
  const char *weekdays_abbr[7];
  const char *months[12];
  const char *months_abbr[12];
  const char *meridian[2];
};

inline constexpr qv_date_names_t qv_date_names = {
    {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"},
    {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"},
    {"January", "February", "March", "April", "May", "June", "July", "August", "September", "October", "November",
     "December"},
    {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"},
    {"AM", "PM"},
};

#endif
