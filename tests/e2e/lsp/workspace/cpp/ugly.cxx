// ugly doubles its argument, so other returns 2.
int   ugly( int a ){return a*2;}
int   other( ){ return   ugly(1) ;}
