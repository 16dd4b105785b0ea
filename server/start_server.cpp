// The file server lands here.
