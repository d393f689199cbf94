/*
 * Declares joinon's entry point; a hidden caller leaves through host_exit.
 */
#pragma once
int joinon_main(int argc, char **argv);
