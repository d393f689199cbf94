/*
 * Declares joinoff's entry point; argument 1 is the join directory.
 */
#pragma once
int joinoff_main(int argc, char **argv);
