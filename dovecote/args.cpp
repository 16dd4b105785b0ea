// The command's argument scan lands here.
