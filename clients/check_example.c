/* Checks one PNG file with libquillon and prints its verdict line and its
   JSON report: cc check_example.c $(pkg-config --cflags --libs quillon) */
#include <quillon.h>

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s FILE.png\n", argv[0]);
    return 2;
  }
  quillon_context *context = quillon_context_new();
  if (context == NULL) return 2;
  quillon_set_option(context, QUILLON_OPT_CORRECT, 1);

  quillon_report *report;
  int status = quillon_repair_file(context, argv[1], NULL, &report);
  if (status < 0) {
    fprintf(stderr, "%s: %s\n", argv[1], quillon_result_text(status));
    quillon_context_free(context);
    return 2;
  }
  char *line = quillon_report_verdict_line(report);
  char *json = quillon_report_json(report);
  if (line != NULL) fputs(line, stdout);
  if (json != NULL) fputs(json, stdout);
  free(line);
  free(json);
  quillon_report_free(report);
  quillon_context_free(context);
  return status;
}
